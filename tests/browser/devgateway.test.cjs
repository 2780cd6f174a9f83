// The development gateway's page in a real browser, with the real gateway and the real agent
// behind it: a terminal opens and runs commands typed and pasted into it, shows every glyph and
// keeps what a clear wiped off the screen, follows the window's size (also a resize made before
// the session was confirmed), ends when its tab is closed or its shell exits, and the page
// reports a lost gateway or agent and picks the session up again when they come back, showing
// the output it missed: a reloaded page reopens its tabs with their earlier output, another
// page attaches to a running session, and what a shell printed while the agent had no
// connection appears once it is back; a shrunk window gives the shell the size the fit settles
// on without waiting for a keystroke, and a page whose access token a restarted gateway no
// longer takes says it needs the new address. Run by tests/browser/run.
'use strict';

const assert = require('node:assert/strict');
const {spawn} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {chromium} = require('playwright-core');

const DEVGATEWAY = process.env.DEVGATEWAY;
const AGENT = process.env.AGENT;
const OUT_DIR = process.env.OUT_DIR;
const WAIT = 60_000;  // generous: the machine may be busy with other builds and tests
const SETUP_KEY = 'browser-test-setup-key';
const HOST_NAME = 'browser-test-host';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'devgw-browser-'));
const children = new Set();  // running
const started = [];         // all, for the logs of a failure
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A child process with its output collected.
class Child {
  constructor(name, file, args, env, cwd) {
    this.name = name;
    this.out = '';
    this.err = '';
    this.proc = spawn(file, args, {env, cwd, stdio: ['ignore', 'pipe', 'pipe']});
    children.add(this);
    started.push(this);
    this.proc.stdout.on('data', (d) => (this.out += d));
    this.proc.stderr.on('data', (d) => (this.err += d));
    this.status = null;
    this.exited = new Promise((resolve) => {
      this.proc.on('error', (e) => {
        this.err += `${e.message}\n`;
        this.status = {code: -1, signal: null};
        children.delete(this);
        resolve(this.status);
      });
      this.proc.on('exit', (code, signal) => {
        this.status = {code, signal};
        children.delete(this);
        resolve(this.status);
      });
    });
  }

  async waitForOutput(regex) {
    const deadline = Date.now() + WAIT;
    while (Date.now() < deadline) {
      const m = this.out.match(regex) || this.err.match(regex);
      if (m) return m;
      if (this.status) break;
      await sleep(50);
    }
    throw new Error(`${this.name} never printed ${regex}`);
  }

  async stop(signal) {
    if (this.status) return this.status;
    this.proc.kill(signal);
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 20_000);
    const status = await this.exited;
    clearTimeout(timer);
    return status;
  }
}

const agentEnv = {
  ...process.env,
  XDG_CONFIG_HOME: path.join(tmp, 'config'),
  HOME: path.join(tmp, 'home'),
  SHELL: '/bin/bash',
  TERM: 'xterm-256color',
};
fs.mkdirSync(agentEnv.HOME);

async function startGateway(port, stateDir = path.join(tmp, 'gateway')) {
  const gw = new Child('devgateway', DEVGATEWAY, [
    '--port', String(port), '--state-dir', stateDir,
  ], {...process.env, DEVGATEWAY_SETUP_KEY: SETUP_KEY});
  const [, url] = await gw.waitForOutput(/open:\s+(\S+)/);
  return {gw, url, base: new URL(url).origin, port: Number(new URL(url).port)};
}

async function registerAgent(api) {
  const reg = new Child('agent register', AGENT,
                        ['register', '--setup-key', SETUP_KEY, '--api', api, '--name', HOST_NAME],
                        agentEnv);
  const status = await reg.exited;
  assert.equal(status.code, 0, `agent register failed:\n${reg.out}${reg.err}`);
}

// Its shells start in the agent's working directory: the test's own home.
const startAgent = () => new Child('agent run', AGENT, ['run'], agentEnv, agentEnv.HOME);

async function waitFor(condition, what) {
  const deadline = Date.now() + WAIT;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

let step = 0;
function ok(what) {
  console.log(`ok ${++step} - ${what}`);
}

async function main() {
  let {gw, url, base, port} = await startGateway(0);
  const refused = await fetch(base + '/');
  assert.equal(refused.status, 401, 'the page must not be served without its access token');
  ok('the page without its access token is refused with 401');

  await registerAgent(base);
  let agent = startAgent();

  const profile = path.join(tmp, 'chromium-profile');
  fs.mkdirSync(profile);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    // Scroll bars take room, as in a desktop browser: a page that scrolls, even for a moment,
    // narrows its terminal.
    ignoreDefaultArgs: ['--hide-scrollbars'],
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    viewport: {width: 1280, height: 720},
  });
  const page = context.pages()[0] || (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));

  try {
    await run(page);
  } catch (e) {
    const shot = path.join(OUT_DIR, 'devgateway-failure.png');
    await page.screenshot({path: shot}).catch(() => {});
    console.log(`screenshot of the failure: ${shot}`);
    throw e;
  } finally {
    await context.close();
  }
  assert.deepEqual(pageErrors, [], 'the page threw errors');

  async function run(page) {
    const wait = {timeout: WAIT};

    // The page's socket to the gateway runs through the test, which can hold back what the
    // gateway sends, so that the page does something before an answer comes, whatever the
    // timing of the gateway and the agent.
    let holding = false;
    const held = [];
    const resizes = [];  // the sizes the page sent, "COLSxROWS"
    await page.routeWebSocket(/\/ws\/browser/, (ws) => {
      const server = ws.connectToServer();
      ws.onMessage((m) => {
        if (typeof m === 'string' && m.includes('"session.resize"')) {
          const {cols, rows} = JSON.parse(m).data;
          resizes.push(`${cols}x${rows}`);
        }
        server.send(m);
      });
      server.onMessage((m) => (holding ? held.push([ws, m]) : ws.send(m)));
    });
    const release = () => {
      holding = false;
      for (const [ws, m] of held.splice(0)) ws.send(m);
    };
    const host = page.locator('.host', {hasText: HOST_NAME});
    const active = page.locator('.pane.active');

    const screen = async () =>
      (await active.locator('.xterm-rows').innerText()).replace(/\u00a0/g, ' ');
    const waitForScreen = async (regex, timeout = WAIT) => {
      const deadline = Date.now() + timeout;
      let text = '';
      while (Date.now() < deadline) {
        text = await screen();
        const m = text.match(regex);
        if (m) return m;
        await sleep(100);
      }
      throw new Error(`the terminal never showed ${regex}; it shows:\n${text}`);
    };
    const typeLine = async (line) => {
      await active.locator('.xterm-helper-textarea').focus();
      await page.keyboard.type(line);
      await page.keyboard.press('Enter');
    };
    const paneState = (state) => page.waitForFunction(
        (s) => document.querySelector('.pane.active')?.dataset.state === s, state, wait);
    const openTerminal = async () => {
      await host.locator('button.open').click();
      await paneState('running');
    };
    const sessionCount = (n) => host.locator('.host-meta', {hasText: `· ${n} session`}).waitFor(wait);

    await page.goto(url);
    await page.locator('#link[data-state="up"]').waitFor(wait);
    await host.and(page.locator('[data-online="true"]')).waitFor(wait);
    ok('the page lists the registered host as online');

    await openTerminal();
    await typeLine('echo $((6*7))');
    await waitForScreen(/^42\s*$/m);
    ok('a command typed into a new terminal runs on the host');

    // Light pixels in the cells of a shown row, one count per column asked for.
    const litPixels = async (rowText, columns) => {
      const cells = await active.evaluate((pane, [text, columns]) => {
        const row = [...pane.querySelectorAll('.xterm-rows > div')]
                        .find((r) => r.textContent.replace(/\u00a0/g, ' ').startsWith(text));
        if (!row) return null;
        const r = row.getBoundingClientRect();
        const width = pane.querySelector('.xterm-screen').getBoundingClientRect().width /
                      Number(pane.dataset.cols);
        return columns.map((c) => ({x: r.left + c * width, y: r.top, width, height: r.height}));
      }, [rowText, columns]);
      assert.ok(cells, `no row begins with ${rowText}`);
      const counts = [];
      for (const clip of cells) {
        const png = await page.screenshot({clip});
        counts.push(await page.evaluate(async (b64) => {
          const img = new Image();
          img.src = `data:image/png;base64,${b64}`;
          await img.decode();
          const canvas = document.createElement('canvas');
          canvas.width = img.width;
          canvas.height = img.height;
          const g = canvas.getContext('2d');
          g.drawImage(img, 0, 0);
          const d = g.getImageData(0, 0, img.width, img.height).data;
          let n = 0;  // the background is #101418; glyphs are drawn in #d8dee9
          for (let i = 0; i < d.length; i += 4) n += Math.max(d[i], d[i + 1], d[i + 2]) > 0x60;
          return n;
        }, png.toString('base64')));
      }
      return counts;
    };
    assert.equal(await page.evaluate(() => devicePixelRatio), 1);
    await typeLine('echo snake_case_name __init__.py');
    await waitForScreen(/^snake_case_name __init__\.py\s*$/m);
    // Columns 5 and 10 hold underscores, 1 an n, 15 the space between the two words.
    const [underscore, underscore2, letter, space] =
        await litPixels('snake_case_name __init__.py', [5, 10, 1, 15]);
    assert.ok(underscore > 0 && underscore2 > 0, `underscores drawn with ${underscore} and ` +
              `${underscore2} light pixels; a letter with ${letter}`);
    assert.ok(letter > 0, `a letter drawn with ${letter} light pixels`);
    assert.equal(space, 0, 'a space has no light pixel');
    ok(`an underscore shows at 1x device scale (${underscore} light pixels in its cell)`);

    await typeLine('echo kept-$((6*7))');
    await waitForScreen(/^kept-42\s*$/m);
    await typeLine('clear');
    await waitFor(async () => !/kept-42/.test(await screen()), 'clear to wipe the screen');
    await active.locator('.xterm-helper-textarea').focus();
    await page.keyboard.press('Shift+PageUp');
    await waitForScreen(/^kept-42\s*$/m);
    ok('what clear wiped off the screen is kept in the scrollback');

    await active.locator('.xterm-helper-textarea').evaluate((textarea) => {
      const data = new DataTransfer();
      data.setData('text/plain', 'echo pasted-$((2+3))');
      textarea.dispatchEvent(
          new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));
    });
    await page.keyboard.press('Enter');
    await waitForScreen(/^pasted-5\s*$/m);
    ok('pasted text reaches the shell');

    const size = async () => ({
      rows: Number(await active.getAttribute('data-rows')),
      cols: Number(await active.getAttribute('data-cols')),
    });
    const before = await size();
    await typeLine("echo size-$(stty size | tr ' ' x)");
    let m = await waitForScreen(/size-(\d+)x(\d+)/);
    assert.deepEqual({rows: Number(m[1]), cols: Number(m[2])}, before);
    ok(`the shell's terminal has the page's size, ${before.rows}x${before.cols}`);

    const firstTab = page.locator('.tab').first();
    await openTerminal();
    await typeLine('uname -sr');
    await waitForScreen(/^Linux \d/m);
    await sessionCount(2);
    await firstTab.click();
    await paneState('running');
    // The screenshot shows underscores, which rows too short for the font once clipped.
    await typeLine('echo snake_case_name __init__.py');
    await waitForScreen(/^snake_case_name __init__\.py\s*$/m);
    fs.mkdirSync(OUT_DIR, {recursive: true});
    const screenshot = path.join(OUT_DIR, 'devgateway.png');
    await page.screenshot({path: screenshot});
    ok(`a second terminal opens in a tab of its own; screenshot ${screenshot}`);

    await page.setViewportSize({width: 900, height: 520});
    await page.waitForFunction(
        (cols) => Number(document.querySelector('.pane.active')?.dataset.cols) < cols, before.cols,
        wait);
    const after = await size();
    assert.ok(after.rows < before.rows, `rows ${after.rows} after shrinking from ${before.rows}`);
    await typeLine("echo resized-$(stty size | tr ' ' x)");
    m = await waitForScreen(/resized-(\d+)x(\d+)/);
    assert.deepEqual({rows: Number(m[1]), cols: Number(m[2])}, after);
    ok(`resizing the window resizes the shell's terminal, to ${after.rows}x${after.cols}`);
    await page.setViewportSize({width: 1280, height: 720});

    // A window shrunk in steps, as a drag does, with the prompt on the terminal's last row: the
    // terminal's hidden input element, left on that row, reached below the shrunk page and
    // gave it a scroll bar, so the fit settled two columns short, and the right size went out
    // only with the next keystroke, which moved the element.
    await page.waitForFunction(
        (cols) => Number(document.querySelector('.pane.active')?.dataset.cols) === cols,
        before.cols, wait);
    await typeLine('seq 100');
    await waitForScreen(/^100\s*$/m);
    for (let i = 1; i <= 12; i++) {
      await page.setViewportSize({width: 1280 - 48 * i, height: 720 - 23 * i});
    }
    // The fit runs in the frame after the resize is observed.
    await page.evaluate(() => new Promise((resolve) =>
        requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await page.waitForFunction(() => {
      const pane = document.querySelector('.pane.active');
      return pane?.dataset.sentSize === `${pane.dataset.cols}x${pane.dataset.rows}`;
    }, null, wait);
    const shrunk = await size();
    assert.equal(resizes[resizes.length - 1], `${shrunk.cols}x${shrunk.rows}`);
    const [inner, client] = await page.evaluate(() => [
      [innerWidth, innerHeight],
      [document.documentElement.clientWidth, document.documentElement.clientHeight],
    ]);
    assert.deepEqual(client, inner, 'the page has no scroll bar');
    const sent = resizes.length;
    await typeLine("echo shrunk-$(stty size | tr ' ' x)");
    m = await waitForScreen(/shrunk-(\d+)x(\d+)/);
    assert.deepEqual({rows: Number(m[1]), cols: Number(m[2])}, shrunk);
    assert.deepEqual(resizes.slice(sent), [], 'sizes sent once the keys were typed');
    ok(`after a shrink in steps the shell has the size the fit settled on, ` +
       `${shrunk.rows}x${shrunk.cols}, before any keystroke`);
    await page.setViewportSize({width: 1280, height: 720});

    await page.locator('.tab').nth(1).locator('.tab-close').click();
    await sessionCount(1);
    assert.equal(await page.locator('.tab').count(), 1);
    ok('closing a tab ends its session on the host');

    // The window is resized while the new session's create is still unanswered: what the
    // gateway sends is held back until the page has taken the new size.
    holding = true;
    await host.locator('button.open').click();
    const asked = await size();
    await page.setViewportSize({width: 1000, height: 560});
    await page.waitForFunction(
        (cols) => Number(document.querySelector('.pane.active')?.dataset.cols) !== cols,
        asked.cols, wait);
    assert.equal(await active.getAttribute('data-state'), 'opening');
    release();
    await paneState('running');
    const early = await size();
    assert.notDeepEqual(early, asked);
    await typeLine("echo early-$(stty size | tr ' ' x)");
    m = await waitForScreen(/early-(\d+)x(\d+)/);
    assert.deepEqual({rows: Number(m[1]), cols: Number(m[2])}, early);
    ok(`a resize made before the session was confirmed reaches its shell, ${early.rows}x${early.cols}`);
    await page.setViewportSize({width: 1280, height: 720});
    await page.locator('.tab.active .tab-close').click();
    await sessionCount(1);

    await openTerminal();
    await typeLine('exit 3');
    await paneState('ended');
    assert.match(await active.locator('.banner').innerText(), /exited with status 3/);
    await sessionCount(1);
    await page.locator('.tab.active .tab-close').click();
    ok('a shell that exits is shown as ended with its exit status');

    await firstTab.click();
    await gw.stop('SIGTERM');
    await page.locator('#link[data-state="down"]').waitFor(wait);
    await paneState('disconnected');
    ({gw} = await startGateway(port));
    await page.locator('#link[data-state="up"]').waitFor(wait);
    await paneState('running');
    await typeLine('echo survived-$((1+1))');
    await waitForScreen(/^survived-2\s*$/m);
    ok('after a gateway restart the agent comes back and the open session carries on');

    await agent.stop('SIGKILL');
    await host.and(page.locator('[data-online="false"]')).waitFor(wait);
    await paneState('disconnected');
    assert.match(await active.locator('.banner').innerText(), /Agent disconnected/);
    ok('the page reports the lost agent');

    agent = startAgent();
    await host.and(page.locator('[data-online="true"]')).waitFor(wait);
    await paneState('ended');
    assert.match(await active.locator('.banner').innerText(), /while the agent was away/);
    await openTerminal();
    await typeLine('echo back-$((6*7))');
    await waitForScreen(/^back-42\s*$/m);
    ok('the restarted agent is back; its old session is shown as ended, a new one works');

    // Two tabs: the ended one, which a reload drops, and the running one, which it reopens.
    assert.equal(await page.locator('.tab').count(), 2);
    await page.reload();
    await paneState('running');
    await waitForScreen(/^back-42\s*$/m);
    assert.equal((await screen()).match(/^back-42\s*$/gm).length, 1, await screen());
    assert.equal(await page.locator('.tab').count(), 1);
    assert.equal(await host.locator('.detached li').count(), 0);
    ok('a reloaded page reopens its running tab, attached, with its earlier output once');
    await typeLine('echo attached-$((6*7))');
    await waitForScreen(/^attached-42\s*$/m);
    ok('the reopened session takes input');

    // Another page lists the session as running without a tab of its own, and attaches to it.
    const other = await page.context().newPage();
    other.on('pageerror', (e) => pageErrors.push(e.message));
    await other.goto(url);
    const detached = other.locator('.host', {hasText: HOST_NAME}).locator('.detached li');
    await detached.first().waitFor(wait);
    assert.equal(await detached.count(), 1);
    await detached.first().locator('button', {hasText: 'Attach'}).click();
    const otherRows = other.locator('.pane.active .xterm-rows');
    await other.waitForFunction(
        () => /^attached-42\s*$/m.test(
            document.querySelector('.pane.active .xterm-rows')?.innerText.replace(/\u00a0/g, ' ')),
        null, wait);
    assert.equal((await otherRows.innerText()).replace(/\u00a0/g, ' ').match(/^back-42\s*$/gm).length,
                 1);
    await other.close();
    ok('another page lists the running session and, attached, shows its earlier output once');

    // While the agent has no connection the shell prints what the test leaves in a file, in
    // its working directory, the test's home.
    const note = path.join(agentEnv.HOME, 'note');
    // The line's echo shows only that its characters came back, not that its Enter reached the
    // host before the gateway goes: the shell says so itself once it runs the line.
    // The loop ends by itself once it has printed the note. A ^C to stop it races the shell's
    // own handling of the sleep that just ended: once, the shell logged out (status 130) on the
    // ^C instead of reading the next line.
    await typeLine('echo watching-$((2+3)); until [ -e note ]; do sleep 0.1; done; ' +
                   'cat note; rm note; echo watched-$((3+4))');
    await waitForScreen(/^watching-5\s*$/m);
    const lost = () => (agent.err.match(/connection lost/g) || []).length;
    const lostBefore = lost();
    await gw.stop('SIGTERM');
    await paneState('disconnected');
    await waitFor(() => lost() > lostBefore, 'the agent to notice the gateway is gone');
    const lines = ['outage-line-1', 'outage-line-2', 'outage-line-3', 'outage-line-4'];
    fs.writeFileSync(note + '.tmp', lines.join('\n') + '\n');
    fs.renameSync(note + '.tmp', note);
    await waitFor(() => !fs.existsSync(note), 'the shell to print the note');
    ({gw} = await startGateway(port));
    await paneState('running');
    await waitForScreen(/^outage-line-4\s*$/m);
    const shown = (await screen()).split('\n').map((l) => l.trim());
    assert.deepEqual(shown.filter((l) => /^outage-/.test(l)), lines,
                     'the lines printed during the outage, once each and in order');
    await waitForScreen(/^watched-7\s*$/m);
    await typeLine('echo after-outage-$((6*7))');
    await waitForScreen(/^after-outage-42\s*$/m);
    ok('output printed while the agent had no connection appears once the agent is back');

    // A gateway restarted without its state has a new access token: a page opened with the
    // old one is refused at every retry and says that it needs the new address.
    const first = await startGateway(0, path.join(tmp, 'gateway-stale-1'));
    const stalePage = await page.context().newPage();
    stalePage.on('pageerror', (e) => pageErrors.push(e.message));
    await stalePage.goto(first.url);
    const link = stalePage.locator('#link');
    await stalePage.locator('#link[data-state="up"]').waitFor(wait);
    await first.gw.stop('SIGTERM');
    await stalePage.locator('#link[data-state="down"]').waitFor(wait);
    assert.match(await link.innerText(), /gateway connection lost, reconnecting/);
    const second = await startGateway(first.port, path.join(tmp, 'gateway-stale-2'));
    assert.notEqual(second.url, first.url);
    await stalePage.locator('#link[data-state="stale"]').waitFor(wait);
    assert.match(await link.innerText(),
                 /no longer takes this page's address: it was restarted and printed a new one; open that address/);
    await second.gw.stop('SIGTERM');
    await stalePage.close();
    ok('a page whose access token the restarted gateway no longer takes says it needs the new address');
  }
}

main()
    .then(() => {
      console.log(`browser test: all ${step} steps passed`);
    })
    .catch((e) => {
      console.error(`not ok ${step + 1} - ${e.stack || e}`);
      for (const c of started) console.error(`--- ${c.name} stderr:\n${c.err.slice(-3000)}`);
      process.exitCode = 1;
    })
    .finally(async () => {
      await Promise.all([...children].map((c) => c.stop('SIGTERM')));
      fs.rmSync(tmp, {recursive: true, force: true});
    });
