// A scripted vCenter on 127.0.0.1 for what the simulator cannot show: answers chosen per
// object reference (empty results, faults, odd folder trees). One connection at a time, each
// answer closes its connection. Thread rule: set answers before the client runs.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/test_support.h"

namespace pelorn::vcenter::vctest {

// Puts `body` in unescaped, so callers pass finished XML. The xsi prefix is declared here because
// the xsi:type attributes of the answers below depend on it.
inline std::string Envelope(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>" +
         body + "</soapenv:Body></soapenv:Envelope>";
}

// `objects` is one or more FolderObject() results joined together. With none, the returnval
// element is left out altogether, which is how a result without objects looks.
inline std::string PropertiesAnswer(const std::string& objects) {
  return Envelope("<RetrievePropertiesExResponse xmlns=\"urn:vim25\">" +
                  (objects.empty() ? "" : "<returnval>" + objects + "</returnval>") +
                  "</RetrievePropertiesExResponse>");
}

// `parent` is {type, value}. With nullopt the object has no parent property at all, rather than an
// empty one.
inline std::string FolderObject(const std::string& type, const std::string& value,
                                const std::string& name,
                                std::optional<std::pair<std::string, std::string>> parent) {
  std::string o = "<objects><obj type=\"" + type + "\">" + value +
                  "</obj>"
                  "<propSet><name>name</name><val xsi:type=\"xsd:string\">" +
                  name + "</val></propSet>";
  if (parent) {
    o += "<propSet><name>parent</name><val xsi:type=\"ManagedObjectReference\" type=\"" +
         parent->first + "\">" + parent->second + "</val></propSet>";
  }
  return o + "</objects>";
}

// `kind` names the fault twice: "NotFound" gives a <NotFoundFault> element with xsi:type
// "NotFound". The HTTP status is not part of this text; it is set through Answer().
inline std::string FaultAnswer(const std::string& kind, const std::string& message) {
  return Envelope("<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>" + message +
                  "</faultstring><detail><" + kind + "Fault xmlns=\"urn:vim25\" xsi:type=\"" +
                  kind + "\"></" + kind + "Fault></detail></soapenv:Fault>");
}

class FakeVcenter {
 public:
  struct Request {
    std::string head;  // request line and headers
    std::string body;
  };

  FakeVcenter() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin_port makes bind() pick a free port, so several fakes can run side by side.
    // getsockname() below reads back which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 16) != 0) {
      ADD_FAILURE() << "fake vCenter: cannot listen";
    }
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // These three answers let a client log in and out with no set-up by the test. A later Answer()
    // with the same key replaces them.
    Answer("ServiceInstance", serviceContent());
    Answer("SessionManager:Login",
           Envelope("<LoginResponse xmlns=\"urn:vim25\"><returnval><key>k</key></returnval>"
                    "</LoginResponse>"));
    Answer("SessionManager:Logout", Envelope("<LogoutResponse xmlns=\"urn:vim25\"/>"));
    // Started last, because serve() uses the listening socket and the answers set above.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeVcenter() {
    // serve() sees the flag after its 50 ms poll at the latest, or once the connection in hand is
    // done. The socket is closed only after the join, since the thread would otherwise poll a
    // closed or reused descriptor.
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }

  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url() const { return "http://" + HostPort() + "/sdk"; }

  // The answer to calls on the object whose reference value is `key` (for the session
  // manager, "SessionManager:<method>"); unscripted objects get an empty result.
  void Answer(const std::string& key, std::string xml, int status = 200) {
    std::lock_guard lock(mu_);
    answers_[key] = {status, std::move(xml)};
  }
  // Returns a copy made under the lock, so a test can walk it while the server thread appends.
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  static std::string serviceContent() {
    return Envelope(
        "<RetrieveServiceContentResponse xmlns=\"urn:vim25\"><returnval>"
        "<propertyCollector type=\"PropertyCollector\">propertyCollector</propertyCollector>"
        "<about><apiVersion>8.0.2.0</apiVersion></about>"
        "<sessionManager type=\"SessionManager\">SessionManager</sessionManager>"
        "</returnval></RetrieveServiceContentResponse>");
  }

  // The reference value a request is about: its objectSet's obj, else its _this.
  static std::string keyOf(const std::string& body) {
    // Text between the end of the first tag starting with `open` and the next '<': `<obj
    // type="Folder">group-v3</obj>` gives "group-v3". The space in "<obj " keeps "<objectSet" from
    // matching. Entities are not decoded.
    auto text = [&](const std::string& open) -> std::string {
      auto at = body.find(open);
      if (at == std::string::npos) return {};
      auto start = body.find('>', at) + 1;
      return body.substr(start, body.find('<', start) - start);
    };
    // The object comes first because a property request's _this names the property collector,
    // whichever object is asked for.
    if (auto obj = text("<obj "); !obj.empty()) return obj;
    std::string self = text("<_this ");
    // Login and logout share one _this, so the method's element decides; whatever lacks "<Login"
    // counts as a logout.
    if (self == "SessionManager") {
      return body.find("<Login") != std::string::npos ? "SessionManager:Login"
                                                      : "SessionManager:Logout";
    }
    return self;
  }

  void serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The short time-out is there so that stop_ is looked at again even when no client connects.
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd);
      close(fd);
    }
  }

  // Reads one request, records it and writes its answer. A peer silent for 5 s or closing early
  // gets no answer and leaves no entry in requests_; serve() closes the descriptor in either case.
  void handle(int fd) {
    std::string in;
    char buf[8192];
    size_t header_end = std::string::npos, need = 0;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos) {
        header_end = in.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        // Both spellings are 16 characters long, hence the one offset below. Without the header
        // the body counts as empty.
        auto cl = in.find("Content-Length: ");
        if (cl == std::string::npos) cl = in.find("content-length: ");
        need = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
      }
      // The 4 is the blank line's "\r\n\r\n": with headers ending at 200 and a length of 50,
      // reading stops at 254 bytes.
      if (in.size() >= header_end + 4 + need) break;
    }
    Request req{in.substr(0, header_end), in.substr(header_end + 4, need)};
    std::pair<int, std::string> answer{200, PropertiesAnswer("")};
    const std::string key = keyOf(req.body);
    {
      // The answer is copied out under the lock, so the slow writing below does not hold up
      // Answer() or Requests().
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      if (auto it = answers_.find(key); it != answers_.end()) answer = it->second;
    }
    // Goes by the key alone, so a login scripted to fail still carries the cookie.
    const std::string cookie = key == "SessionManager:Login"
                                   ? "Set-Cookie: vmware_soap_session=\"fake-session\"; Path=/\r\n"
                                   : "";
    std::string out = "HTTP/1.1 " + std::to_string(answer.first) +
                      " X\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                      std::to_string(answer.second.size()) + "\r\n" + cookie +
                      "Connection: close\r\n\r\n" + answer.second;
    // write() may take only part of the text, so the loop goes on from where it stopped.
    for (size_t off = 0; off < out.size();) {
      ssize_t n = write(fd, out.data() + off, out.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards answers_ and requests_, which the test's thread and the server thread share; mutable so
  // that Requests() can be const.
  mutable std::mutex mu_;
  // Key to HTTP status and complete XML body.
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<Request> requests_;
};

}  // namespace pelorn::vcenter::vctest
