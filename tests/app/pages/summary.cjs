// /summary: one row and one bar per group, groups linking to their inventory, the exports with
// the page's query, the form's state in the URL.
'use strict';

module.exports = async (t) => {
  const page = await t.visit('/summary');
  t.check(await page.locator('nav a[aria-current="page"]').textContent() === 'Summary',
          'the navigation marks Summary');
  const rows = await page.locator('#pl-summary tbody tr').evaluateAll(
      (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  // prod holds db-01 as grown by the seed's second reconfiguration: 16 vCPUs, 64 GiB; dmz's
  // web-01 was imported powered on and powered off since (a "Changes" entry of the seed).
  t.check(JSON.stringify(rows) === JSON.stringify([
    ['cls', '1', '0', '1', '1', '0'],
    ['dmz', '2', '0', '6', '10', '100'],
    ['prod', '2', '2', '24', '96', '1000']]), `the clusters' totals: ${JSON.stringify(rows)}`);
  const bars = await t.chartPoints('#pl-summary-chart');
  t.check(JSON.stringify(bars) === JSON.stringify([t.presentClusters]),
          `one bar per group: ${JSON.stringify(bars)}`);
  t.check(await page.locator('#pl-summary a', { hasText: 'prod' }).getAttribute('href') ===
          '/inventory?cluster=prod', 'a group links to its inventory');

  // Grouped by datacenter as of a moment before the removal, only powered-on VMs.
  const query = 'group_by=datacenter&as_of=2020-02-01T00%3A00&power=on';
  const pinned = await t.visit(`/summary?${query}`);
  const groups = await pinned.locator('#pl-summary tbody th').allTextContents();
  t.check(JSON.stringify(groups) === '["Edge","Lab","testDC"]', `datacenters: ${groups}`);
  t.check(JSON.stringify(await t.chartPoints('#pl-summary-chart')) === '[3]', 'three bars');
  t.check(await pinned.locator('input[name="as_of"]').inputValue() === '2020-02-01T00:00',
          'the picker shows the moment');
  t.check(await pinned.locator('select[name="group_by"]').inputValue() === 'datacenter',
          'the grouping is kept');
  const csv = await pinned.locator('a', { hasText: 'Download CSV' }).getAttribute('href');
  t.check(csv === '/api/summary?group_by=datacenter&as_of=2020-02-01T00%3A00%3A00Z&power=on' +
          '&format=csv', `the CSV link: ${csv}`);
  const res = await t.fetch(csv, { headers: { Authorization: `Bearer ${t.token}` } });
  const body = await res.text();
  t.check(res.status === 200 && body.split('\r\n').filter((l) => l).length === 4,
          `the CSV holds the three groups: ${res.status} ${JSON.stringify(body)}`);
  t.check(await pinned.locator('#pl-summary a', { hasText: 'testDC' }).getAttribute('href') ===
          '/inventory?as_of=2020-02-01T00%3A00%3A00Z&datacenter=testDC&power=on',
          'the group link keeps the moment and the filters');

  // Changing the grouping with htmx swaps the results and puts the state into the URL.
  await pinned.locator('select[name="group_by"]').selectOption('vcenter');
  await pinned.waitForFunction(() => location.search.includes('group_by=vcenter'));
  await pinned.waitForFunction(() => {
    const c = document.querySelector('#pl-summary-chart');
    return c && Chart.getChart(c);
  });
  const vcenters = await pinned.locator('#pl-summary tbody th').allTextContents();
  t.check(JSON.stringify(vcenters) === '["10.0.0.1","vcsa01.lab","vcsa02.lab"]',
          `after the swap, by vCenter: ${vcenters}`);

  // A phone in dark mode: the colours follow the system, the chart still draws.
  const dark = await t.visit('/summary', { colorScheme: 'dark', viewport: { width: 390, height: 844 },
                                           shot: 'summary-dark-phone' });
  const background = await dark.evaluate(() => getComputedStyle(document.body).backgroundColor);
  t.check(background === 'rgb(17, 24, 39)', `a dark background: ${background}`);
  t.check(JSON.stringify(await t.chartPoints('#pl-summary-chart')) === '[3]', 'the chart drawn');

  const bad = await t.fetch('/summary?group_by=host', {
    headers: { Authorization: `Bearer ${t.token}` } });
  t.check(bad.status === 400 && (await bad.text()).includes('group_by'),
          `an unknown grouping is a readable 400 page: ${bad.status}`);
};
