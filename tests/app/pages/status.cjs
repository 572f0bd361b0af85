// The status page and the pages link to each other from the one navigation bar.
'use strict';

module.exports = async (t) => {
  const page = await t.visit('/');
  const links = await page.locator('nav.pl-nav li a').evaluateAll(
      (as) => as.map((a) => [a.getAttribute('href'), a.getAttribute('aria-current')]));
  t.check(JSON.stringify(links) === JSON.stringify([['/', 'page'], ['/inventory', null],
    ['/summary', null], ['/usage', null], ['/events', null]]),
          `the status page links every page: ${JSON.stringify(links)}`);
  await page.locator('nav.pl-nav a', { hasText: 'Events' }).click();
  await page.waitForURL('**/events');
  await page.locator('nav.pl-nav a', { hasText: 'Status' }).click();
  await page.waitForURL((u) => u.pathname === '/');
  t.check(await page.locator('h1').textContent() === 'Build Information', 'and back');
};
