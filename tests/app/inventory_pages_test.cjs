// The inventory's pages in headless Chromium against the service binary: /inventory shows the
// rows that GET /api/inventory answers for the same query (a cluster filter, a descending sort,
// the next page, a past moment, the back button, the name search as it is typed), its download
// links fetch what the API exports, and a VM's page shows its history and charts one point per
// entry. Every page renders without console errors or failed requests; screenshots are kept.
//   node inventory_pages_test.cjs
// Environment: PELORN_BINARY, PELORN_WEB_DIR, PELORN_ARTIFACT_DIR, PELORN_SAMPLES (the real
// forwarder payloads).
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');

const binary = process.env.PELORN_BINARY;
const webDir = process.env.PELORN_WEB_DIR;
const artifactDir = process.env.PELORN_ARTIFACT_DIR;
const samples = process.env.PELORN_SAMPLES;
const { chromium } = require(path.join(webDir, 'node_modules', 'playwright-core'));

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function connects(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    sock.once('connect', () => { sock.destroy(); resolve(true); });
    sock.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitListening(port, child, deadlineMs) {
  const end = Date.now() + deadlineMs;
  while (Date.now() < end) {
    if (child.exitCode !== null) throw new Error(`service exited early with ${child.exitCode}`);
    if (await connects(port)) return;
    await sleep(100);
  }
  throw new Error(`service did not listen on ${port} within ${deadlineMs} ms`);
}

function waitExit(child, ms) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) {
      resolve(child.exitCode);
      return;
    }
    const timer = setTimeout(() => resolve(null), ms);
    child.once('exit', (code) => { clearTimeout(timer); resolve(code); });
  });
}

const failures = [];
function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures.push(what);
}
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// The entries of a ZIP file (an XLSX) by name, inflated: two exports of the same rows differ
// only in the workbook's creation time, so their sheets are compared rather than their bytes.
function unzip(buf) {
  const entries = {};
  let eocd = buf.length - 22;
  while (eocd >= 0 && buf.readUInt32LE(eocd) !== 0x06054b50) --eocd;
  if (eocd < 0) return entries;
  let at = buf.readUInt32LE(eocd + 16);
  for (let n = buf.readUInt16LE(eocd + 10); n > 0; --n) {
    const method = buf.readUInt16LE(at + 10);
    const size = buf.readUInt32LE(at + 20);
    const nameLen = buf.readUInt16LE(at + 28);
    const skip = nameLen + buf.readUInt16LE(at + 30) + buf.readUInt16LE(at + 32);
    const name = buf.toString('utf8', at + 46, at + 46 + nameLen);
    const local = buf.readUInt32LE(at + 42);
    const start = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28);
    const data = buf.subarray(start, start + size);
    entries[name] = method === 8 ? zlib.inflateRawSync(data).toString() : data.toString();
    at += 46 + skip;
  }
  return entries;
}

// Eight VMs in two clusters with distinct sizes, then the real payloads' two VMs (the removal
// of one, a reconfiguration of the other) and a deployment that creates a third.
async function seed(base) {
  const post = async (route, body) => {
    const res = await fetch(base + route, { method: 'POST', body });
    check(res.status === 200, `POST ${route} answered ${res.status}`);
  };
  for (let i = 1; i <= 8; ++i) {
    await post('/api/import/vm', JSON.stringify({
      Name: `web-${i} <b>&`, Vcenter: 'vc1', VmId: `vm-${100 + i}`, Datacenter: 'DC',
      Cluster: i % 2 ? 'odd' : 'even', ResourcePool: 'pool', Folder: '/DC/vm/web',
      CreationTime: 1772366400 + i * 3600, InitialVcpus: i, InitialRam: 1024 * i,
      ProvisionedDisk: 10 * i, PowerState: i % 3 ? 1 : 0,
    }));
  }
  await post('/api/import/vm', JSON.stringify({
    Name: 'WIN2019-4', Vcenter: '10.0.0.1', VmId: 'vm-56', Datacenter: 'testDC', Cluster: 'cls',
    CreationTime: 1577836800, InitialVcpus: 2, InitialRam: 4096, ProvisionedDisk: 40,
    PowerState: 1,
  }));
  await post('/api/import/vm', JSON.stringify({
    Name: 'lab-vm', Vcenter: 'vcsa01.lab', VmId: 'vm-760', Datacenter: 'Lab', Cluster: 'cls',
    CreationTime: 1577836800, InitialVcpus: 1, InitialRam: 1024,
  }));
  const sample = (f) => fs.readFileSync(path.join(samples, f), 'utf8');
  await post('/api/event/vm/delete', sample('VmRemovedEvent.veba-cbc-slack-pr.json'));
  await post('/api/event/vm/modify', sample('VmReconfiguredEvent.veba-prefilter-unittest.json'));
  await post('/api/event/vm/create', sample('VmDeployedEvent.veba-cbc-slack-pr.json'));
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelorn-pages-'));
  const port = await freePort();
  const env = ['BIND_IP=127.0.0.1', `BIND_PORT=${port}`, 'BIND_DISABLE_TLS=true'];
  fs.writeFileSync(path.join(dir, '.env'), env.join('\n') + '\n');
  fs.writeFileSync(path.join(dir, 'db.sqlite3'), '');
  const childEnv = { PATH: process.env.PATH, HOME: dir, BIND_IP: '127.0.0.1' };
  const child = spawn(binary, [], { cwd: dir, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let serviceLog = '';
  child.stdout.on('data', (d) => { serviceLog += d; });
  child.stderr.on('data', (d) => { serviceLog += d; });
  const base = `http://127.0.0.1:${port}`;

  let browser;
  try {
    await waitListening(port, child, 30000);
    await seed(base);
    const api = async (query) => (await fetch(`${base}/api/inventory?${query}`)).json();
    const apiNames = async (query) => (await api(query)).items.map((i) => i.Name);

    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      timeout: 60000,
    });
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const problems = [];
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('requestfailed', (r) => problems.push(`${r.url()} ${r.failure()?.errorText}`));
    page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`); });
    const rowNames = () => page.locator('#inventory-table tbody th a').allTextContents();
    // An htmx swap replaces the results region; its rows are read once they differ.
    const rowsBecome = async (want, what) => {
      let got = [];
      for (let i = 0; i < 100 && !same(got, want); ++i) {
        got = await rowNames();
        if (!same(got, want)) await sleep(50);
      }
      check(same(got, want), `${what}: ${JSON.stringify(got)} = ${JSON.stringify(want)}`);
    };

    // The whole list first, its totals against the summary of the same set.
    let res = await page.goto(`${base}/inventory`, { waitUntil: 'load' });
    check(res.status() === 200, `GET /inventory answered ${res.status()}`);
    await rowsBecome(await apiNames(''), 'every present row, by name');
    const totals = await page.locator('[data-total="vms"]').textContent();
    check(totals === String((await api('')).total), `the VMs total ${totals}`);
    check(await page.evaluate(() => typeof window.htmx === 'object'), 'htmx script ran');
    fs.mkdirSync(artifactDir, { recursive: true });
    await page.screenshot({ path: path.join(artifactDir, 'inventory.png'), fullPage: true });

    // The cluster drop-down swaps in that cluster's rows, and the sort link orders them.
    await page.locator('select[name="cluster"]').selectOption('odd');
    await rowsBecome(await apiNames('cluster=odd'), 'choosing the cluster "odd"');
    await page.locator('#inventory-table thead a:text("vCPUs")').click();
    await rowsBecome(await apiNames('cluster=odd&sort=Vcpus'), 'its vCPUs heading sorts by them');
    await page.locator('#inventory-table thead a:text("vCPUs")').click();
    await rowsBecome(await apiNames('cluster=odd&sort=-Vcpus'), 'and again sorts them descending');

    // A cluster and a descending sort over two rows a page, then the next page and back.
    const query = 'cluster=odd&sort=-Vcpus&limit=2';
    await page.goto(`${base}/inventory?${query}`, { waitUntil: 'load' });
    const first = await api(query);
    await rowsBecome(first.items.map((i) => i.Name), 'cluster=odd by -Vcpus, page one');
    await page.locator('a[rel="next"]').click();
    await rowsBecome(await apiNames(`${query}&cursor=${first.next_cursor}`), 'page two via Next');
    check(page.url().includes('cursor='), `Next put the cursor in the URL: ${page.url()}`);
    await page.goBack();
    await rowsBecome(first.items.map((i) => i.Name), 'the back button restores page one');

    // A moment between the real VMs' creation and the removal of one of them.
    await page.goto(`${base}/inventory?as_of=2020-02-11T21:28:22&sort=-Name`, { waitUntil: 'load' });
    await rowsBecome(await apiNames('as_of=2020-02-11T21:28:22Z&sort=-Name'), 'as of a past moment');

    // The name search narrows the rows as it is typed, and the URL follows.
    await page.goto(`${base}/inventory`, { waitUntil: 'load' });
    await page.locator('input[name="q"]').pressSequentially('web-3', { delay: 20 });
    await rowsBecome(await apiNames('q=web-3'), 'typing "web-3" narrows the rows');
    for (let i = 0; i < 50 && !page.url().includes('q=web-3'); ++i) await sleep(50);
    check(page.url().includes('q=web-3'), `the URL holds the search: ${page.url()}`);

    // The downloads are the API's exports of the query and moment shown.
    await page.goto(`${base}/inventory?cluster=even&sort=-Vcpus`, { waitUntil: 'load' });
    const asOf = await page.locator('#inventory-results time').first().textContent();
    const exportQuery = `cluster=even&as_of=${encodeURIComponent(asOf)}&sort=-Vcpus`;
    for (const format of ['csv', 'xlsx']) {
      const href = await page.locator(`a:text("Download ${format.toUpperCase()}")`).getAttribute('href');
      const got = Buffer.from(await (await page.request.get(base + href)).body());
      const want = Buffer.from(await (await fetch(
          `${base}/api/inventory?${exportQuery}&format=${format}`)).arrayBuffer());
      if (format === 'csv') {
        check(got.length > 0 && got.equals(want), `the CSV link's body is the API's (${href})`);
        check(got.toString().split('\r\n').length === 6, 'the CSV holds the header and four rows');
      } else {
        const a = unzip(got);
        const b = unzip(want);
        const sheet = 'xl/worksheets/sheet1.xml';
        check(a[sheet] && a[sheet] === b[sheet] &&
              a['xl/sharedStrings.xml'] === b['xl/sharedStrings.xml'],
              `the XLSX link's sheet is the API's (${href})`);
      }
    }

    // One VM: the history of the API's item and a chart point per entry.
    const item = await (await fetch(`${base}/api/inventory/2`)).json();
    res = await page.goto(`${base}/inventory/2`, { waitUntil: 'load' });
    check(res.status() === 200, `GET /inventory/2 answered ${res.status()}`);
    const kinds = await page.locator('#timeline > li').evaluateAll(
        (els) => els.map((e) => e.dataset.kind));
    check(same(kinds, item.Timeline.map((e) => e.Kind)), `timeline kinds ${JSON.stringify(kinds)}`);
    const chart = JSON.parse(await page.locator('canvas[data-chart]').getAttribute('data-chart'));
    check(chart.data.datasets.length === 3 &&
          chart.data.datasets.every((d) => d.data.length === item.Timeline.length),
          `three series of ${item.Timeline.length} points`);
    await page.screenshot({ path: path.join(artifactDir, 'inventory-item.png'), fullPage: true });

    const missing = await fetch(`${base}/inventory/999`);
    check(missing.status === 404, `an unknown row's page answered ${missing.status}`);
    const bad = await fetch(`${base}/inventory/x`);
    check(bad.status === 400, `a row id that is no number answered ${bad.status}`);
    check(problems.length === 0, `no console error or failed request: ${JSON.stringify(problems)}`);
  } finally {
    if (browser) await browser.close();
    child.kill('SIGINT');
    let code = await waitExit(child, 20000);
    if (code === null && child.exitCode === null) {
      child.kill('SIGKILL');
      code = await waitExit(child, 5000);
    }
    check(code === 0, `service exited with ${code} after SIGINT`);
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
