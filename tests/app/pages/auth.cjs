// The token in front of the pages: a browser is asked for it (Basic), a script may send it as
// Bearer; the status page and the assets stay open.
'use strict';

module.exports = async (t) => {
  const basic = (user, password) =>
    'Basic ' + Buffer.from(`${user}:${password}`).toString('base64');
  const cases = [
    { what: 'no credentials', path: '/events', headers: {}, status: 401 },
    { what: 'Basic, any user, the token', path: '/events',
      headers: { Authorization: basic('anyone', t.token) }, status: 200 },
    { what: 'Basic, empty user, the token', path: '/events',
      headers: { Authorization: basic('', t.token) }, status: 200 },
    { what: 'Bearer, the token', path: '/events',
      headers: { Authorization: `Bearer ${t.token}` }, status: 200 },
    { what: 'Basic, a wrong token', path: '/events',
      headers: { Authorization: basic('anyone', t.token + 'x') }, status: 401 },
    { what: 'Bearer, a wrong token', path: '/events',
      headers: { Authorization: 'Bearer nope' }, status: 401 },
    { what: 'the status page, no credentials', path: '/', headers: {}, status: 200 },
    { what: 'an asset, no credentials', path: '/assets/js/pages.js', headers: {}, status: 200 },
  ];
  for (const c of cases) {
    const res = await t.fetch(c.path, { headers: c.headers });
    const body = await res.text();
    t.check(res.status === c.status, `${c.what}: GET ${c.path} answered ${res.status}`);
    if (c.status === 401) {
      t.check(res.headers.get('www-authenticate') === 'Basic realm="Pelorn", charset="UTF-8"',
              `${c.what}: WWW-Authenticate ${res.headers.get('www-authenticate')}`);
      t.check(body.includes('<h1>Sign-in needed</h1>') && !body.includes(t.token),
              `${c.what}: a sign-in page without the token`);
    }
  }
};
