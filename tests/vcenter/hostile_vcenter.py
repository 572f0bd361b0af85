#!/usr/bin/python3
"""A vCenter on 127.0.0.1 that misbehaves on purpose, for the tests and benchmarks that show
what a hostile or broken peer can and cannot make the service do.

Usage: hostile_vcenter.py --mode MODE [--on METHOD] [--record FILE] [--tls CERT KEY]
           [--drip SECONDS] [--folders N]

Prints "PORT <n>" once it listens, then serves until it is killed. Every request is answered
like a small vCenter (service content, Login with a session cookie, Logout, one VM "vm-1" whose
folders lead up to "datacenter-1"), except the requests whose SOAP method is METHOD (all of
them when --on is not given), which get the MODE's misbehaviour:

  vcenter        none: a well-behaved vCenter
  drip           the proper answer, sent in small pieces over --drip seconds (default 1.2)
  folder-loop    the VM's folder names itself as its own parent
  gzip-bomb      Content-Encoding: gzip, about 64 KiB that inflate to 63 MiB of tiny elements
  many-elements  a 6 MiB answer, uncompressed, of 1.5 million tiny elements

--record FILE appends every byte received (after TLS, when --tls is given) to FILE.
--folders N puts the VM N folders below the datacenter (default 2).
"""

import argparse
import gzip
import re
import socket
import ssl
import sys
import threading
import time

ENVELOPE = ('<?xml version="1.0" encoding="UTF-8"?>'
            '<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>{}'
            '</soapenv:Body></soapenv:Envelope>')

SERVICE_CONTENT = ENVELOPE.format(
    '<RetrieveServiceContentResponse xmlns="urn:vim25"><returnval>'
    '<propertyCollector type="PropertyCollector">propertyCollector</propertyCollector>'
    '<about><apiVersion>8.0.2.0</apiVersion></about>'
    '<sessionManager type="SessionManager">SessionManager</sessionManager>'
    '</returnval></RetrieveServiceContentResponse>')
LOGIN = ENVELOPE.format('<LoginResponse xmlns="urn:vim25"><returnval><key>k</key></returnval>'
                        '</LoginResponse>')
LOGOUT = ENVELOPE.format('<LogoutResponse xmlns="urn:vim25"/>')


def properties(objects):
    return ENVELOPE.format('<RetrievePropertiesExResponse xmlns="urn:vim25"><returnval>'
                           f'{objects}</returnval></RetrievePropertiesExResponse>')


def prop(name, val):
    return f'<propSet><name>{name}</name>{val}</propSet>'


def ref(type_, value):
    return f'<val xsi:type="ManagedObjectReference" type="{type_}">{value}</val>'


def vm_object(parent):
    return properties(
        '<objects><obj type="VirtualMachine">vm-1</obj>' +
        prop('name', '<val xsi:type="xsd:string">hostile-vm</val>') +
        prop('parent', ref('Folder', parent)) +
        prop('config', '<val xsi:type="VirtualMachineConfigInfo"><template>false</template>'
                       '<hardware><numCPU>2</numCPU><memoryMB>1024</memoryMB></hardware></val>') +
        prop('runtime', '<val xsi:type="VirtualMachineRuntimeInfo">'
                        '<powerState>poweredOn</powerState></val>') +
        '</objects>')


def folder_object(value, parent_type, parent):
    return properties(f'<objects><obj type="Folder">{value}</obj>' +
                      prop('name', f'<val xsi:type="xsd:string">f-{value}</val>') +
                      prop('parent', ref(parent_type, parent)) + '</objects>')


class Answers:
    def __init__(self, mode, folders):
        self.mode = mode
        self.folders = folders
        self._bomb = None
        self._lock = threading.Lock()

    def proper(self, method, body):
        if method == 'RetrieveServiceContent':
            return SERVICE_CONTENT
        if method == 'Login':
            return LOGIN
        if method == 'Logout':
            return LOGOUT
        obj = re.search(rb'<obj type="(\w+)">([^<]*)</obj>', body)
        if not obj:
            return properties('')
        value = obj.group(2).decode()
        if value == 'vm-1':
            return vm_object('group-v1' if self.mode == 'folder-loop' else f'group-v{self.folders}')
        m = re.fullmatch(r'group-v(\d+)', value)
        if not m:
            return properties('')
        if self.mode == 'folder-loop':
            return folder_object(value, 'Folder', value)
        n = int(m.group(1))
        return folder_object(value, 'Folder', f'group-v{n - 1}') if n > 1 else folder_object(
            value, 'Datacenter', 'datacenter-1')

    def bomb(self):
        with self._lock:
            if self._bomb is None:
                inner = properties('<objects><obj type="VirtualMachine">vm-1</obj>' +
                                   prop('name', '<val>' + '<a/>' * (63 << 18) + '</val>') +
                                   '</objects>')
                self._bomb = gzip.compress(inner.encode(), 9)
            return self._bomb


def read_request(conn, record):
    """One request's method and body, or None at the end of the connection."""
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        record(chunk)
        data += chunk
    head, body = data.split(b'\r\n\r\n', 1)
    m = re.search(rb'(?im)^content-length:\s*(\d+)', head)
    need = int(m.group(1)) if m else 0
    while len(body) < need:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        record(chunk)
        body += chunk
    method = re.search(rb'<soapenv:Body><(\w+)', body) or re.search(rb'<Body><(\w+)', body)
    return (method.group(1).decode() if method else ''), body


def serve(conn, args, answers, record):
    try:
        if args.tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(args.tls[0], args.tls[1])
            conn = ctx.wrap_socket(conn, server_side=True)
        while True:
            req = read_request(conn, record)
            if req is None:
                return
            method, body = req
            hostile = args.on is None or method == args.on
            headers = ['HTTP/1.1 200 OK', 'Content-Type: text/xml; charset=utf-8']
            if method == 'Login':
                headers.append('Set-Cookie: vmware_soap_session="hostile"; Path=/')
            mode = args.mode if hostile else 'vcenter'
            if mode == 'gzip-bomb':
                payload = answers.bomb()
                headers.append('Content-Encoding: gzip')
            elif mode == 'many-elements':
                payload = properties('<objects><obj type="VirtualMachine">vm-1</obj>' +
                                     prop('name', '<val>' + '<a/>' * 1_500_000 + '</val>') +
                                     '</objects>').encode()
            else:
                payload = answers.proper(method, body).encode()
            headers.append(f'Content-Length: {len(payload)}')
            out = ('\r\n'.join(headers) + '\r\n\r\n').encode() + payload
            if mode == 'drip':
                pieces = 24
                step = max(1, -(-len(out) // pieces))
                for i in range(0, len(out), step):
                    conn.sendall(out[i:i + step])
                    time.sleep(args.drip / pieces)
            else:
                conn.sendall(out)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--mode', required=True,
                   choices=['vcenter', 'drip', 'folder-loop', 'gzip-bomb', 'many-elements'])
    p.add_argument('--on')
    p.add_argument('--record')
    p.add_argument('--tls', nargs=2, metavar=('CERT', 'KEY'))
    p.add_argument('--drip', type=float, default=1.2)
    p.add_argument('--folders', type=int, default=2)
    args = p.parse_args()

    lock = threading.Lock()
    sink = open(args.record, 'ab', buffering=0) if args.record else None

    def record(chunk):
        if sink is not None:
            with lock:
                sink.write(chunk)

    answers = Answers(args.mode, max(1, args.folders))
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(('127.0.0.1', 0))
    srv.listen(64)
    print(f'PORT {srv.getsockname()[1]}', flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, args, answers, record), daemon=True).start()


if __name__ == '__main__':
    sys.exit(main())
