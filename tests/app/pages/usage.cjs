// /usage: a bar a day of the period, the table equal to /api/usage for the same query (rounded
// for reading) with its powered-on hours, the downloads asking the API that query, and a switch to last month changing
// the URL and the figures.
'use strict';

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

module.exports = async (t) => {
  const rowsOf = (page) => page.locator('#usage-table tbody tr').evaluateAll(
      (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
  const reading = (v) => v.toLocaleString('en-US', { minimumFractionDigits: 1,
                                                     maximumFractionDigits: 1 });
  const api = async (query) => {
    const res = await t.fetch('/api/usage?' + query,
                              { headers: { Authorization: `Bearer ${t.token}` } });
    return (await res.json()).groups.map((g) => [g.Group ?? '(none)', reading(g.VmHours),
      reading(g.VcpuHours), reading(g.RamGiBHours), reading(g.DiskGiBHours),
      reading(g.PoweredOnHours), reading(g.OnVcpuHours), reading(g.OnRamGiBHours)]);
  };

  const page = await t.visit('/usage?period=custom&from=2026-03-01&to=2026-03-10&group_by=cluster');
  t.check(await page.locator('nav a[aria-current="page"]').textContent() === 'Usage',
          'the navigation marks Usage');
  const points = await t.chartPoints('#usage-chart');
  t.check(JSON.stringify(points) === '[10]', `one bar a day of ten: ${JSON.stringify(points)}`);
  const query = 'from=2026-03-01T00%3A00%3A00Z&to=2026-03-11T00%3A00%3A00Z&group_by=cluster';
  const rows = await rowsOf(page);
  const want = await api(query);
  t.check(rows.length === t.presentClusters, `a row per present cluster: ${JSON.stringify(rows)}`);
  t.check(JSON.stringify(rows) === JSON.stringify(want),
          `the table is the API's: ${JSON.stringify(rows)} vs ${JSON.stringify(want)}`);
  // dmz over ten days: web-01 (4 vCPUs, 8 GiB) on until its power-off on the 5th, 96 hours; the
  // other VM there imported powered off.
  const headings = await page.locator('#usage-table thead th').allTextContents();
  t.check(same(headings.slice(5), ['Powered-on hours', 'Powered-on vCPU-hours',
                                   'Powered-on GiB-RAM-hours']),
          `the powered-on columns: ${JSON.stringify(headings)}`);
  const dmz = rows.find((r) => r[0] === 'dmz');
  t.check(same(dmz?.slice(5), ['96.0', '384.0', '768.0']),
          `dmz's powered-on hours end at the power-off: ${JSON.stringify(dmz)}`);
  const csv = await page.locator('a', { hasText: 'CSV' }).getAttribute('href');
  t.check(csv === `/api/usage?${query}&format=csv`, `the CSV link asks the same: ${csv}`);
  const file = await t.fetch(csv, { headers: { Authorization: `Bearer ${t.token}` } });
  t.check(file.status === 200 && file.headers.get('content-type').startsWith('text/csv'),
          `the CSV link answers a file: ${file.status}`);

  // This month, then a click on last month: the URL and the figures follow.
  const now = new Date();
  const first = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth() - 1, 1));
  const days = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), 0)).getUTCDate();
  const month = await t.visit('/usage?group_by=cluster');
  const before = await rowsOf(month);
  await month.locator('a', { hasText: 'Last month' }).click();
  await month.waitForURL(/period=last_month/, { timeout: 10000 });
  await month.waitForFunction(
      (from) => document.querySelector('.pl-lead')?.textContent.includes(from),
      first.toISOString().slice(0, 10), { timeout: 10000 });
  const after = await rowsOf(month);
  t.check(JSON.stringify(after) !== JSON.stringify(before),
          `last month's figures differ: ${JSON.stringify(after)}`);
  const lastPoints = await t.chartPoints('#usage-chart');
  t.check(JSON.stringify(lastPoints) === `[${days}]`,
          `a bar per day of last month: ${JSON.stringify(lastPoints)}`);
  const end = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), 1));
  const q = (d) => encodeURIComponent(d.toISOString().replace('.000Z', 'Z'));
  const lastWant = await api(`from=${q(first)}&to=${q(end)}&group_by=cluster`);
  t.check(JSON.stringify(after) === JSON.stringify(lastWant),
          `last month's table is the API's: ${JSON.stringify(lastWant)}`);
  await month.screenshot({ path: `${process.env.PELORN_ARTIFACT_DIR}/page-usage-last-month.png`,
                           fullPage: true });
};
