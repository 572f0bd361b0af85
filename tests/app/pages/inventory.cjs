// /inventory and /inventory/{Iid}: the list shows the rows that GET /api/inventory answers for the
// same query (the cluster drop-down, the sort headings, a cluster sorted by -Vcpus paged by Next
// and back, a past moment, the name search as it is typed), its download links are the API's
// exports of what is shown, and a VM's page shows the API's history with a chart point per entry,
// its power and rename entries among them.
'use strict';

const fs = require('node:fs');
const zlib = require('node:zlib');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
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
    const name = buf.toString('utf8', at + 46, at + 46 + nameLen);
    const local = buf.readUInt32LE(at + 42);
    const start = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28);
    const data = buf.subarray(start, start + size);
    entries[name] = method === 8 ? zlib.inflateRawSync(data).toString() : data.toString();
    at += 46 + nameLen + buf.readUInt16LE(at + 30) + buf.readUInt16LE(at + 32);
  }
  return entries;
}

module.exports = async (t) => {
  const bearer = { headers: { Authorization: `Bearer ${t.token}` } };
  const api = async (p) => (await t.fetch(p, bearer)).json();
  // The list shows each VM's name as of the moment shown.
  const apiNames = async (query) =>
    (await api(`/api/inventory?${query}`)).items.map((i) => i.NameAsOf);
  const bytes = async (p) => Buffer.from(await (await t.fetch(p, bearer)).arrayBuffer());

  let page = await t.visit('/inventory', { waitFor: '[data-total="vms"]' });
  const problems = [];
  const watch = (p) => {
    p.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
    p.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    p.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`); });
  };
  watch(page);
  const rowNames = () => page.locator('#inventory-table tbody th a').allTextContents();
  // An htmx swap replaces the results region; its rows are read until they are the wanted ones.
  const rowsBecome = async (want, what) => {
    let got = [];
    for (let i = 0; i < 100 && !same(got, want); ++i) {
      got = await rowNames();
      if (!same(got, want)) await sleep(50);
    }
    t.check(same(got, want), `${what}: ${JSON.stringify(got)}`);
  };

  t.check(await page.locator('nav a[aria-current="page"]').textContent() === 'Inventory',
          'the navigation marks Inventory');
  const all = await api('/api/inventory');
  await rowsBecome(all.items.map((i) => i.NameAsOf), 'every present row, by name');
  t.check(await page.locator('[data-total="vms"]').textContent() === String(all.total),
          `the VMs total is the API's ${all.total}`);
  t.check(await page.locator('select[name="cluster"] option').count() === t.presentClusters + 1,
          'the cluster drop-down offers the clusters the inventory holds and "any"');

  // Without JavaScript the totals are a link to the page with them in it, of the same moment.
  const plain = await (await t.fetch('/inventory', bearer)).text();
  const totalsLink = /<p id="inventory-totals"[^>]*><a href="([^"]+)"/.exec(plain);
  t.check(totalsLink && !plain.includes('data-total='), 'the page itself links to its totals');
  const shown = await (await t.fetch(totalsLink[1].replaceAll('&amp;', '&'), bearer)).text();
  t.check(shown.includes(`data-total="vms">${all.total}<`), "the totals page holds the API's total");

  await page.locator('select[name="cluster"]').selectOption('prod');
  const prod = await apiNames('cluster=prod');
  await rowsBecome(prod, 'choosing the cluster "prod"');
  t.check(await page.locator('[data-total="vms"]').textContent() === String(prod.length),
          'the totals follow the filter');
  const vcpus = page.locator('#inventory-table thead a', { hasText: 'vCPUs' });
  await vcpus.click();
  await rowsBecome(await apiNames('cluster=prod&sort=Vcpus'), 'the vCPUs heading sorts by them');
  await vcpus.click();
  await rowsBecome(await apiNames('cluster=prod&sort=-Vcpus'), 'and again, descending');

  // Two VMs of 8 vCPUs one a page: the order between them is the API's tie by row id.
  const query = 'cluster=prod&sort=-Vcpus&limit=1';
  page = await t.visit(`/inventory?${query}`);
  watch(page);
  const first = await api(`/api/inventory?${query}`);
  await rowsBecome(first.items.map((i) => i.Name), 'cluster=prod by -Vcpus, page one');
  await page.locator('a[rel="next"]').click();
  await rowsBecome(await apiNames(`${query}&cursor=${first.next_cursor}`), 'page two via Next');
  t.check(page.url().includes('cursor='), 'Next put the cursor in the address');
  await page.goBack();
  await rowsBecome(first.items.map((i) => i.Name), 'the back button restores page one');

  // Between the creations and the removal of WIN2019-4: it is still listed.
  page = await t.visit('/inventory?as_of=2020-02-11T21:28:22&sort=-Name');
  watch(page);
  await rowsBecome(await apiNames('as_of=2020-02-11T21:28:22Z&sort=-Name'), 'as of a past moment');

  page = await t.visit('/inventory');
  watch(page);
  await page.locator('input[name="q"]').pressSequentially('db-', { delay: 20 });
  await rowsBecome(await apiNames('q=db-'), 'typing "db-" narrows the rows');
  for (let i = 0; i < 50 && !page.url().includes('q=db-'); ++i) await sleep(50);
  t.check(page.url().includes('q=db-'), 'the address holds the search');

  // The downloads are the API's exports of the query and the moment shown.
  page = await t.visit('/inventory?cluster=dmz&sort=-Vcpus');
  const asOf = await page.locator('#inventory-results time').first().textContent();
  const exported = `/api/inventory?cluster=dmz&as_of=${encodeURIComponent(asOf)}&sort=-Vcpus`;
  const link = (text) => page.locator('a', { hasText: text }).getAttribute('href');
  const csv = await bytes(await link('Download CSV'));
  t.check(csv.length > 0 && csv.equals(await bytes(`${exported}&format=csv`)),
          'the CSV link fetches the API\'s CSV');
  // Clicked in the signed-in browser, which sends its Basic credentials to the API.
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.locator('a', { hasText: 'Download CSV' }).click(),
  ]);
  const failure = await download.failure();
  t.check(failure === null && fs.readFileSync(await download.path()).equals(csv),
          `the CSV link downloads in the browser: ${failure}`);
  const xlsx = unzip(await bytes(await link('Download XLSX')));
  const want = unzip(await bytes(`${exported}&format=xlsx`));
  const sheet = 'xl/worksheets/sheet1.xml';
  t.check(xlsx[sheet] !== undefined && xlsx[sheet] === want[sheet] &&
          xlsx['xl/sharedStrings.xml'] === want['xl/sharedStrings.xml'],
          'the XLSX link fetches the API\'s sheet');

  // lab-vm: created, then reconfigured by the real payload.
  const item = await api('/api/inventory/2');
  page = await t.visit('/inventory/2');
  const kinds = await page.locator('#timeline > li').evaluateAll((els) => els.map((e) => e.dataset.kind));
  t.check(same(kinds, item.Timeline.map((e) => e.Kind)), `the API's history: ${JSON.stringify(kinds)}`);
  const n = item.Timeline.length;
  t.check(same(await t.chartPoints('#item-chart'), [n, n, n]), `three series of ${n} points drawn`);
  // One vCenter's VMs, the README's picture of the list.
  page = await t.visit('/inventory?vcenter=vcsa01.lab', { shot: 'inventory-vcsa01', waitFor: '[data-total="vms"]' });
  await rowsBecome(await apiNames('vcenter=vcsa01.lab'), "one vCenter's VMs");

  // db-01: grown from 8 to 16 vCPUs and 32 to 64 GiB by a reconfiguration, what its page and
  // chart show change by change; its screenshot is the README's.
  const grown = all.items.find((i) => i.Name === 'db-01');
  page = await t.visit(`/inventory/${grown.Iid}`, { shot: 'vm-history' });
  const changes = await page.locator('#timeline li[data-kind="updated"] li').allTextContents();
  t.check(same(changes, ['vCPUs 8 → 16', 'RAM GiB 32.0 → 64.0']),
          `the growth change by change: ${JSON.stringify(changes)}`);
  t.check(same(await t.chartPoints('#item-chart'), [2, 2, 2]), 'its chart: a point before and after');
  // web-01: powered off, then renamed (pages_test.cjs writes both); its page is named anew and
  // its history shows both changes with who made them.
  const renamed = all.items.find((i) => i.Name === 'web-01');
  page = await t.visit(`/inventory/${renamed.Iid}`);
  t.check(await page.locator('h1').textContent() === 'web-01-edge', 'the page has the new name');
  const lifecycle = await page.locator('#timeline > li').evaluateAll((els) => els
      .filter((e) => e.dataset.kind === 'power' || e.dataset.kind === 'renamed')
      .map((e) => [e.dataset.kind, e.querySelector('time').textContent,
                   [...e.querySelectorAll('li')].map((li) => li.textContent)]));
  t.check(same(lifecycle, [['power', '2026-03-05T00:00:00Z', ['Power poweredOn → poweredOff']],
                           ['renamed', '2026-03-06T00:00:00Z', ['Name web-01 → web-01-edge']]]),
          `the power and rename entries: ${JSON.stringify(lifecycle)}`);
  t.check((await page.locator('#timeline > li[data-kind="renamed"]').textContent())
              .includes('by VSPHERE.LOCAL\\ops (VmRenamedEvent)'),
          'the rename names its user and event');
  const hostile = all.items.find((i) => i.Name === t.hostileName);
  page = await t.visit(`/inventory/${hostile.Iid}`);
  t.check(await page.locator('h1').textContent() === t.hostileName, 'the markup name as text');
  await t.visit(`/inventory?q=${encodeURIComponent(t.hostileName)}`);

  for (const [p, status] of [['/inventory/999', 404], ['/inventory/x', 400], ['/inventory?sort=x', 400]]) {
    const res = await t.fetch(p, bearer);
    t.check(res.status === status && (res.headers.get('content-type') || '').startsWith('text/html'),
            `${p} is a ${status} page: ${res.status}`);
  }
  t.check((await t.fetch('/inventory')).status === 401, 'the list wants the token');
  t.check(problems.length === 0, `no console error or failed request after load: ${JSON.stringify(problems)}`);
};
