// The browser pages of the running service in headless Chromium, on one seeded database: every
// page module under pages/ visits its pages through the harness below, which fails a page on a
// console error or a failed request and keeps a screenshot of each as an artifact.
//   node pages_test.cjs
// Environment: PELORN_BINARY (the service), PELORN_WEB_DIR (node_modules with playwright-core),
// PELORN_ARTIFACT_DIR (where the screenshots go), PELORN_SAMPLES (tests/data/samples).
//
// A module exports `async (t) => {...}` and uses:
//   t.visit(path, opts)    opens path (signed in) and checks it: 200, HTML, no console error, no
//                          failed request until load; saves page-<opts.shot or the path as a
//                          file name>.png; gives the playwright page, open until the next visit.
//                          opts.colorScheme ('dark'|'light') and opts.viewport ({width, height})
//                          emulate another screen; opts.waitFor (a selector) holds the
//                          screenshot until what loads after the page is there
//   t.chartPoints(sel)     the data count of each dataset of the Chart.js chart on canvas `sel`
//   t.fetch(path, init)    a plain HTTP request without credentials unless `init` sets them
//   t.check(ok, what)      one named assertion
//   t.token, t.base        the service's API token and "http://127.0.0.1:<port>"
// The data: the VMs of vms() below imported through /api/import/vm, then real forwarder payloads
// posted to the event routes (a removal, two reconfigurations, two deployments left waiting),
// and two lifecycle changes of web-01 written into "Changes" (kWeb01Changes).
'use strict';

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const binary = process.env.PELORN_BINARY;
const webDir = process.env.PELORN_WEB_DIR;
const artifactDir = process.env.PELORN_ARTIFACT_DIR;
const samples = process.env.PELORN_SAMPLES;
const { chromium } = require(path.join(webDir, 'node_modules', 'playwright-core'));
const { freePort, sleep, waitListening, waitExit } = require('./service.cjs');

// A VM name that is markup: every page must show it as text.
const kHostileName = '<img src=x onerror="window.pwned=1">&amp;\'"';

function vms() {
  const base = { CreationTime: 1577836800, InitialVcpus: 1, InitialRam: 1024, PowerState: 0 };
  return [
    // The two that the samples name (see read_wire_test.cpp, RealPayloadsBecomeTheHistory).
    { ...base, Name: 'WIN2019-4', Vcenter: '10.0.0.1', VmId: 'vm-56', Datacenter: 'testDC',
      Cluster: 'cls', InitialVcpus: 2, InitialRam: 4096, ProvisionedDisk: 40, PowerState: 1 },
    { ...base, Name: 'lab-vm', Vcenter: 'vcsa01.lab', VmId: 'vm-760', Datacenter: 'Lab',
      Cluster: 'cls' },
    { ...base, Name: 'db-01', Vcenter: 'vcsa01.lab', VmId: 'vm-801', Datacenter: 'Lab',
      Cluster: 'prod', InitialVcpus: 8, InitialRam: 32768, ProvisionedDisk: 500, PowerState: 1 },
    { ...base, Name: 'db-02', Vcenter: 'vcsa01.lab', VmId: 'vm-802', Datacenter: 'Lab',
      Cluster: 'prod', InitialVcpus: 8, InitialRam: 32768, ProvisionedDisk: 500, PowerState: 1 },
    { ...base, Name: 'web-01', Vcenter: 'vcsa02.lab', VmId: 'vm-901', Datacenter: 'Edge',
      Cluster: 'dmz', InitialVcpus: 4, InitialRam: 8192, ProvisionedDisk: 80, PowerState: 1 },
    { ...base, Name: kHostileName, Vcenter: 'vcsa02.lab', VmId: 'vm-902', Datacenter: 'Edge',
      Cluster: 'dmz', InitialVcpus: 2, InitialRam: 2048, ProvisionedDisk: 20 },
  ];
}
// The clusters that vms() leaves present after the removal: cls (lab-vm), prod, dmz.
const kPresentClusters = 3;

// web-01 powered off on 2026-03-05 and renamed web-01-edge on 2026-03-06 (UTC midnights), as
// the event intake records them.
const kWeb01Changes = `
  INSERT INTO "Changes" ("InventoryId", "Field", "ChangeTime", "OldValue", "NewValue",
                         "EventType", "UserName", "RecordedTime")
  SELECT "Iid", 'power', 1772668800, 'poweredOn', 'poweredOff', 'VmPoweredOffEvent',
         'VSPHERE.LOCAL\\ops', 1772668801 FROM "Inventory" WHERE "Name" = 'web-01';
  INSERT INTO "Changes" ("InventoryId", "Field", "ChangeTime", "OldValue", "NewValue",
                         "EventType", "UserName", "RecordedTime")
  SELECT "Iid", 'name', 1772755200, 'web-01', 'web-01-edge', 'VmRenamedEvent',
         'VSPHERE.LOCAL\\ops', 1772755201 FROM "Inventory" WHERE "Name" = 'web-01';`;

const failures = [];
function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures.push(what);
}

async function seed(base, token, dbFile) {
  const post = async (route, body) => {
    const res = await fetch(base + route, {
      method: 'POST', body,
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    });
    if (res.status !== 200) throw new Error(`POST ${route}: ${res.status} ${await res.text()}`);
  };
  for (const vm of vms()) await post('/api/import/vm', JSON.stringify(vm));
  const sample = (file) => fs.readFileSync(path.join(samples, file), 'utf8');
  await post('/api/event/vm/delete', sample('VmRemovedEvent.veba-cbc-slack-pr.json'));
  const reconfigured = sample('VmReconfiguredEvent.veba-prefilter-unittest.json');
  await post('/api/event/vm/modify', reconfigured);
  // The same kind of event growing db-01, so that one VM has a history of sizes to show.
  const grown = JSON.parse(reconfigured);
  grown.id = '3a1f6f0e-0000-4000-8000-000000000002';
  grown.time = '2020-09-01T09:30:00Z';
  grown.data.Key += 200;
  grown.data.ChainId += 200;
  grown.data.CreatedTime = '2020-09-01T09:30:00Z';
  grown.data.UserName = 'VSPHERE.LOCAL\\ops';
  grown.data.Vm.Name = 'db-01';
  grown.data.Vm.Vm.Value = 'vm-801';
  grown.data.ConfigChanges.Modified =
      'config.hardware.numCPU: 8 -> 16; \n\nconfig.hardware.memoryMB: 32768 -> 65536; \n\n';
  grown.data.FullFormattedMessage = 'Reconfigured db-01 on esxi01.lab in Lab.\n \nModified: \n \n' +
      grown.data.ConfigChanges.Modified;
  await post('/api/event/vm/modify', JSON.stringify(grown));
  const deployed = sample('VmDeployedEvent.veba-cbc-slack-pr.json');
  await post('/api/event/vm/create', deployed);
  // A second deployment, of a VM whose name is markup; the job (no vCenter allowed) leaves both.
  const hostile = JSON.parse(deployed);
  hostile.id = '3a1f6f0e-0000-4000-8000-000000000001';
  hostile.data.Key += 100;
  hostile.data.ChainId += 100;
  hostile.data.Vm.Name = kHostileName;
  hostile.data.Vm.Vm.Value = 'vm-999';
  await post('/api/event/vm/create', JSON.stringify(hostile));
  execFileSync('/usr/bin/sqlite3', ['-bail', '-cmd', '.timeout 5000', dbFile, kWeb01Changes]);
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelorn-pages-'));
  const port = await freePort();
  const token = 'page-test-token-' + process.pid;
  const env = [`BIND_IP=127.0.0.1`, `BIND_PORT=${port}`, 'BIND_DISABLE_TLS=true',
               `API_TOKEN=${token}`];
  fs.writeFileSync(path.join(dir, '.env'), env.join('\n') + '\n');
  fs.writeFileSync(path.join(dir, 'db.sqlite3'), '');

  const childEnv = { PATH: process.env.PATH, HOME: dir, BIND_IP: '127.0.0.1' };
  const child = spawn(binary, [], { cwd: dir, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let serviceLog = '';
  child.stdout.on('data', (d) => { serviceLog += d; });
  child.stderr.on('data', (d) => { serviceLog += d; });

  let browser;
  try {
    await waitListening(port, child, 30000);
    const base = `http://127.0.0.1:${port}`;
    await seed(base, token, path.join(dir, 'db.sqlite3'));
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      timeout: 60000,
    });
    fs.mkdirSync(artifactDir, { recursive: true });
    const context = await browser.newContext({
      viewport: { width: 1280, height: 800 },
      httpCredentials: { username: 'tester', password: token },
    });

    let page = null;
    const t = {
      token, base, check,
      fetch: (p, init) => fetch(base + p, init),
      async visit(p, opts = {}) {
        if (page) await page.close();
        page = await context.newPage();
        if (opts.colorScheme) await page.emulateMedia({ colorScheme: opts.colorScheme });
        if (opts.viewport) await page.setViewportSize(opts.viewport);
        const problems = [];
        page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
        page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
        page.on('requestfailed', (r) => problems.push(`${r.url()} ${r.failure()?.errorText}`));
        page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`); });
        const res = await page.goto(base + p, { waitUntil: 'load', timeout: 30000 });
        check(res.status() === 200, `GET ${p} answered ${res.status()}`);
        check((res.headers()['content-type'] || '').startsWith('text/html'),
              `GET ${p} is HTML: ${res.headers()['content-type']}`);
        check(problems.length === 0, `GET ${p} without errors: ${JSON.stringify(problems)}`);
        check(await page.evaluate(() => window.pwned === undefined), `GET ${p} ran no injected markup`);
        if (opts.waitFor) await page.waitForSelector(opts.waitFor, { timeout: 10000 });
        const name = opts.shot || p.replace(/^\//, '').replace(/[^A-Za-z0-9._-]+/g, '_') || 'status';
        await page.screenshot({ path: path.join(artifactDir, `page-${name}.png`), fullPage: true });
        return page;
      },
      async chartPoints(selector) {
        await page.waitForFunction(
            (sel) => { const c = document.querySelector(sel); return c && window.Chart && Chart.getChart(c); },
            selector, { timeout: 10000 });
        return page.evaluate((sel) => Chart.getChart(document.querySelector(sel))
            .data.datasets.map((d) => d.data.length), selector);
      },
      hostileName: kHostileName,
      presentClusters: kPresentClusters,
    };

    const modules = fs.readdirSync(path.join(__dirname, 'pages')).filter((f) => f.endsWith('.cjs')).sort();
    for (const m of modules) {
      console.log(`--- ${m}`);
      await require(path.join(__dirname, 'pages', m))(t);
    }
    if (page) await page.close();
  } finally {
    if (browser) await browser.close();
    child.kill('SIGINT');
    let code = await waitExit(child, 20000);
    if (code === null && child.exitCode === null) {
      child.kill('SIGKILL');
      code = await waitExit(child, 5000);
    }
    check(code === 0, `service exited with ${code} after SIGINT`);
    check(!serviceLog.includes(token), 'the token never reaches the log');
    if (failures.length) console.log(`--- service output ---\n${serviceLog}`);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then(
  () => {
    console.log(`${failures.length === 0 ? 1 : 0} passed, ${failures.length === 0 ? 0 : 1} failed`);
    process.exit(failures.length === 0 ? 0 : 1);
  },
  (err) => {
    console.error(err);
    console.log('0 passed, 1 failed');
    process.exit(1);
  });
