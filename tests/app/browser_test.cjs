// Loads the status page of the running service in headless Chromium: the page renders, its
// linked stylesheet applies, every asset loads, and a screenshot is kept as the artifact.
//   node browser_test.cjs http|https
// Environment: PELORN_BINARY (the service), PELORN_WEB_DIR (node_modules with playwright-core),
// PELORN_ARTIFACT_DIR (where the screenshot goes).
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const scheme = process.argv[2] === 'https' ? 'https' : 'http';
const binary = process.env.PELORN_BINARY;
const webDir = process.env.PELORN_WEB_DIR;
const artifactDir = process.env.PELORN_ARTIFACT_DIR;
const { chromium } = require(path.join(webDir, 'node_modules', 'playwright-core'));
const { freePort, sleep, waitListening, waitExit } = require('./service.cjs');

const failures = [];
function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures.push(what);
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelorn-browser-'));
  const port = await freePort();
  const env = [`BIND_IP=127.0.0.1`, `BIND_PORT=${port}`, 'LOG_LEVEL=debug'];
  if (scheme === 'http') env.push('BIND_DISABLE_TLS=true');
  fs.writeFileSync(path.join(dir, '.env'), env.join('\n') + '\n');
  // Without a database file here the service would open the one beside its executable.
  fs.writeFileSync(path.join(dir, 'db.sqlite3'), '');

  // The .env file is the whole configuration: nothing of ours leaks in from the environment.
  const childEnv = { PATH: process.env.PATH, HOME: dir, BIND_IP: '127.0.0.1' };
  const child = spawn(binary, [], { cwd: dir, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let serviceLog = '';
  child.stdout.on('data', (d) => { serviceLog += d; });
  child.stderr.on('data', (d) => { serviceLog += d; });

  let browser;
  try {
    await waitListening(port, child, 30000);
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      timeout: 60000,
    });
    const context = await browser.newContext({ ignoreHTTPSErrors: true,
                                               viewport: { width: 1024, height: 640 } });
    const page = await context.newPage();
    const failed = [];
    const assets = [];
    page.on('requestfailed', (req) => failed.push(`${req.url()} ${req.failure()?.errorText}`));
    page.on('response', (res) => {
      if (res.url().includes('/assets/')) assets.push(`${res.status()} ${res.url()}`);
      if (res.status() >= 400) failed.push(`${res.status()} ${res.url()}`);
    });

    const url = `${scheme}://127.0.0.1:${port}/`;
    const res = await page.goto(url, { waitUntil: 'load', timeout: 30000 });
    check(res.status() === 200, `GET ${url} answered ${res.status()}`);
    check(res.headers()['content-type'] === 'text/html; charset=utf-8',
          `page content type ${res.headers()['content-type']}`);

    const heading = page.locator('h1');
    check((await heading.textContent()) === 'Build Information', 'heading "Build Information"');
    const labels = await page.locator('p.mt-4 strong').allTextContents();
    check(JSON.stringify(labels.slice(0, 2)) === '["Build Time:","SHA1 Version:"]' &&
          labels[2].endsWith(':') &&
          JSON.stringify(labels.slice(3)) === JSON.stringify(['Events pending:',
            'Events aged out unprocessed:', 'Last job run:', 'Database size:']),
          `the labels: ${JSON.stringify(labels)}`);
    const fact = async (label) =>
      (await page.locator('p.mt-4', { hasText: label }).textContent()).slice(label.length + 1);
    const agedOut = await fact('Events aged out unprocessed:');
    check(agedOut === '0', `fresh database, none given up: ${agedOut}`);
    const pending = await fact('Events pending:');
    check(pending === '0', `fresh database, none pending: ${pending}`);
    const size = await fact('Database size:');
    check(/^[0-9.]+ MiB \([1-9][0-9]* bytes\)$/.test(size), `the database's size: ${size}`);
    const sections = await page.locator('main h2').allTextContents();
    check(JSON.stringify(sections) ===
          '["Events and the job","vCenters","Reconciliation","Database"]',
          `the sections: ${JSON.stringify(sections)}`);

    const style = await heading.evaluate((el) => {
      const s = getComputedStyle(el);
      return { fontSize: s.fontSize, fontWeight: s.fontWeight };
    });
    check(style.fontSize === '48px', `heading font-size ${style.fontSize} (text-5xl)`);
    check(style.fontWeight === '700', `heading font-weight ${style.fontWeight} (font-bold)`);
    const bodyDisplay = await page.evaluate(() => getComputedStyle(document.body).display);
    check(bodyDisplay === 'flex', `body display ${bodyDisplay} (flex)`);
    const htmxLoaded = await page.evaluate(() => typeof window.htmx === 'object');
    check(htmxLoaded, 'htmx script ran');

    check(assets.length === 2, `asset requests: ${JSON.stringify(assets)}`);
    check(failed.length === 0, `no failed request: ${JSON.stringify(failed)}`);

    fs.mkdirSync(artifactDir, { recursive: true });
    const shot = path.join(artifactDir, `status-page-${scheme}.png`);
    await page.screenshot({ path: shot, fullPage: true });
    console.log(`screenshot: ${shot}`);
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
