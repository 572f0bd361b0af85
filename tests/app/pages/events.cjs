// /events: the two deployments the job left waiting, oldest first, the markup name as text.
'use strict';

module.exports = async (t) => {
  const page = await t.visit('/events');
  t.check(await page.locator('nav a[aria-current="page"]').textContent() === 'Events',
          'the navigation marks Events');
  const rows = await page.locator('table.pl-table tbody tr').evaluateAll(
      (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
  t.check(rows.length === 2, `two waiting events: ${JSON.stringify(rows)}`);
  t.check(rows.every((r) => /^\d+ d \d+ h$/.test(r[0])), 'ages in days and hours');
  t.check(rows.some((r) => r[2] === t.hostileName), 'the markup name shown as text');
  t.check(rows.every((r) => r[3] === 'https://10.0.0.1:443/sdk' &&
                            r[5] === 'VSPHERE.LOCAL\\Administrator'), 'source and user');

  // One per page: the next link pages like the API's cursor, and leads back to the first.
  const first = await t.visit('/events?limit=1');
  t.check(await first.locator('table.pl-table tbody tr').count() === 1, 'limit=1 shows one');
  await first.locator('a', { hasText: 'Next page' }).click();
  await first.waitForLoadState('load');
  t.check(await first.locator('table.pl-table tbody tr').count() === 1, 'the second page shows one');
  t.check(await first.locator('a', { hasText: 'Next page' }).count() === 0, 'no page after it');
  t.check(await first.locator('a', { hasText: 'First page' }).count() === 1, 'a way back');

  const bad = await t.fetch('/events?limit=0', { headers: { Authorization: `Bearer ${t.token}` } });
  const text = await bad.text();
  t.check(bad.status === 400 && text.includes('parameter &#34;limit&#34;'),
          `a bad parameter is a readable 400 page: ${bad.status}`);
};
