// Browser tests of the two consoles, driving Debian's Chromium through playwright-core against a
// running service (or the development mock).
//
// Environment:
//   RANVEL_URL    base URL of the service, e.g. http://127.0.0.1:8080 (required)
//   RANVEL_USER   login name (required)
//   RANVEL_PASS   password (required)
//   RANVEL_SHOTS  directory for the screenshots and metrics.json (default: a new temporary one)
//   RANVEL_CHROMIUM          browser binary (default /usr/bin/chromium)
//   RANVEL_MAX_FIRST_ROW_MS  limit for the first camera row to render (default 1000; 0 measures
//                            and reports without enforcing a limit)
//   RANVEL_NO_FILESERVER=1   do not require photo thumbnails to load (no file server running)
//   RANVEL_NO_CSP=1          the server sends no Content-Security-Policy (the mock); violations
//                            are still collected and must be none
//
// The tests run in order and share one browser profile; each step builds on the previous one.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const BASE = (process.env.RANVEL_URL || '').replace(/\/+$/, '');
const USER = process.env.RANVEL_USER || '';
const PASS = process.env.RANVEL_PASS || '';
if (!BASE || !USER || !PASS) {
  throw new Error('set RANVEL_URL, RANVEL_USER and RANVEL_PASS');
}
const SHOTS = process.env.RANVEL_SHOTS || mkdtempSync(join(tmpdir(), 'ranvel-shots-'));
const CHROMIUM = process.env.RANVEL_CHROMIUM || '/usr/bin/chromium';
const MAX_FIRST_ROW_MS = Number(process.env.RANVEL_MAX_FIRST_ROW_MS || 1000);
const EXPECT_IMAGES = process.env.RANVEL_NO_FILESERVER !== '1';
const EXPECT_CSP = process.env.RANVEL_NO_CSP !== '1';
const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

let profile;
let context;
let page;
const metrics = {};
const pageErrors = [];
const policyViolations = [];

// ---- helpers ----

async function idle() {
  await page.waitForLoadState('networkidle');
  await page.locator('.el-loading-mask').first().waitFor({ state: 'hidden', timeout: 15000 }).catch(() => {});
}

async function shot(name) {
  await idle();
  const path = join(SHOTS, `${name}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}

async function login(consolePath) {
  await page.goto(`${BASE}${consolePath}`);
  await page.waitForURL(/\/login/);
  await page.locator('input[name=user]').fill(USER);
  await page.locator('input[name=pass]').fill(PASS);
  await page.getByRole('button', { name: '登录' }).click();
  await page.waitForURL((url) => !url.pathname.endsWith('/login'));
  await page.locator('[data-test=nav] .nav-item').first().waitFor();
}

// Texts of the visible rows' cells in a table.
async function firstRow(table) {
  const row = page.locator(`[data-test=${table}] .el-table__body-wrapper tr.el-table__row`).first();
  await row.waitFor({ timeout: 15000 });
  return row;
}

async function toast(text) {
  await page.locator('.el-message', { hasText: text }).first().waitFor({ timeout: 15000 });
}

async function savedDownload(trigger) {
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), trigger()]);
  const file = join(SHOTS, 'downloads', download.suggestedFilename());
  mkdirSync(join(SHOTS, 'downloads'), { recursive: true });
  await download.saveAs(file);
  return { name: download.suggestedFilename(), bytes: readFileSync(file) };
}

function isZip(bytes) {
  return bytes.length >= 22 && bytes[0] === 0x50 && bytes[1] === 0x4b;
}

// ---- suite ----

describe('ranvel consoles', () => {
  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    profile = mkdtempSync(join(tmpdir(), 'ranvel-chromium-'));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: FLAGS,
      viewport: { width: 1366, height: 820 },
      locale: 'zh-CN',
      acceptDownloads: true,
    });
    page = context.pages()[0] || (await context.newPage());
    page.setDefaultTimeout(15000);
    page.on('pageerror', (err) => pageErrors.push(String(err)));
    // The browser reports what the pages' Content-Security-Policy blocked on the console.
    page.on('console', (msg) => {
      if (/Content[- ]Security[- ]Policy/i.test(msg.text())) policyViolations.push(msg.text());
    });
  });

  after(async () => {
    writeFileSync(join(SHOTS, 'metrics.json'), JSON.stringify(metrics, null, 2) + '\n');
    await context?.close();
    if (profile) rmSync(profile, { recursive: true, force: true });
    console.log(`screenshots and metrics in ${SHOTS}`);
  });

  test('user console: wrong password refused, login lands on the first menu page', async () => {
    await page.goto(`${BASE}/web/device/camera`);
    await page.waitForURL(/\/web\/login\?redirect=/);
    await shot('01-login');

    await page.locator('input[name=user]').fill(USER);
    await page.locator('input[name=pass]').fill(`${PASS}-wrong`);
    await page.getByRole('button', { name: '登录' }).click();
    await assert.doesNotReject(page.locator('[data-test=login-error]', { hasText: '无效的用户名或密码' }).waitFor());

    await page.locator('input[name=pass]').fill(PASS);
    await page.getByRole('button', { name: '登录' }).click();
    // The login returns to the page first asked for.
    await page.waitForURL(/\/web\/device\/camera$/);

    // The navigation renders once the menu request has answered.
    await page.locator('[data-test=nav] .nav-item').nth(4).waitFor();
    const titles = await page.locator('[data-test=nav] .nav-item').allInnerTexts();
    assert.deepEqual(titles.map((t) => t.trim()), ['基站', '红外相机', '环境传感器', '摄像头', '下载列表']);
    const icons = await page.locator('[data-test=nav] img').evaluateAll((imgs) => imgs.map((i) => i.complete && i.naturalWidth > 0));
    assert.deepEqual(icons, [true, true, true, true, true], 'all five menu icons load');

    const cookie = (await context.cookies(BASE)).find((c) => c.name === 't');
    assert.ok(cookie, 'token cookie t is set');
    assert.match(cookie.value, /^[0-9a-f]{32}$/);
    assert.equal(cookie.path, '/');
    assert.equal(cookie.sameSite, 'Strict');
  });

  test('base stations: health labels, inline rename, empty search result', async () => {
    await page.locator('[data-test=nav] .nav-item', { hasText: '基站' }).click();
    await page.waitForURL(/\/web\/device\/station$/);
    const row = await firstRow('device-table');
    assert.match(await row.locator('[data-test=health]').innerText(), /^(正常|异常)$/);
    await shot('02-stations');

    // Inline rename of the first station, then back.
    const original = (await row.locator('td').nth(1).innerText()).trim();
    const renamed = `${original === '-' ? '' : original}-e2e`;
    const rename = async (text) => {
      await row.locator('[data-test=edit]').click();
      await row.locator('input[data-test=edit-name]').fill(text);
      await row.locator('[data-test=edit-save]').click();
      await toast('已保存');
      await row.locator('input[data-test=edit-name]').waitFor({ state: 'detached' });
    };
    await rename(renamed);
    assert.equal((await row.locator('td').nth(1).innerText()).trim(), renamed);
    await rename(original === '-' ? '' : original);
    assert.equal((await row.locator('td').nth(1).innerText()).trim(), original);

    // A search that matches nothing shows the empty state. (The camera list would still show the
    // partner cameras: the service appends them whatever the identifier filter.)
    await page.locator('input[data-test=zorid-search]').fill('no-such-device-%');
    await page.keyboard.press('Enter');
    await page.locator('[data-test=device-table] .el-table__empty-text', { hasText: '暂无设备' }).waitFor();
    await shot('04-stations-empty');
    await page.locator('input[data-test=zorid-search]').fill('');
    await page.keyboard.press('Enter');
    await firstRow('device-table');
  });

  test('camera list: first row time and reload', async () => {
    // Wall time from navigation start to the first rendered row, and the renderer's main-thread
    // CPU time over the same span (which a busy machine does not inflate).
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
    const threadTime = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ThreadTime')?.value ?? NaN;
    await page.goto('about:blank');
    const before = await threadTime();
    await page.goto(`${BASE}/web/device/camera`);
    await firstRow('device-table');
    const firstRowMs = await page.evaluate(() => performance.now());
    metrics.camera_list_first_row_ms = Math.round(firstRowMs);
    metrics.camera_list_main_thread_ms = Math.round(((await threadTime()) - before) * 1000);
    await cdp.detach();
    const cold = await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      return { domContentLoaded: Math.round(nav.domContentLoadedEventEnd), transferBytes: performance.getEntriesByType('resource').reduce((n, r) => n + (r.transferSize || 0), nav.transferSize || 0) };
    });
    metrics.camera_list_dom_content_loaded_ms = cold.domContentLoaded;
    metrics.camera_list_transfer_bytes = cold.transferBytes;
    await shot('03-cameras');

    // A reload of a console route keeps the session (cookie) and the page.
    await page.reload();
    await firstRow('device-table');
    assert.match(page.url(), /\/web\/device\/camera$/);

  });

  test(`first camera row renders within ${MAX_FIRST_ROW_MS || '(not enforced)'} ms`, (t) => {
    assert.ok(metrics.camera_list_first_row_ms, 'measured by the previous step');
    if (MAX_FIRST_ROW_MS === 0) {
      // A shared build machine's load decides wall times: report the figure only.
      t.skip(`first camera row after ${metrics.camera_list_first_row_ms} ms (limit not enforced)`);
      return;
    }
    assert.ok(
      metrics.camera_list_first_row_ms < MAX_FIRST_ROW_MS,
      `first camera row after ${metrics.camera_list_first_row_ms} ms (limit ${MAX_FIRST_ROW_MS} ms)`,
    );
  });

  let requested = null; // {camera, id} of the photo whose HD image was requested

  test('camera detail: thumbnails and an HD image request', async () => {
    await page.goto(`${BASE}/web/device/camera`);
    await firstRow('device-table');
    const hrefs = await page.locator('.el-table__body [data-test=open-camera]').evaluateAll((links) => links.map((a) => a.getAttribute('href')));
    assert.ok(hrefs.length > 0, 'the camera list links to camera pages');

    for (const href of hrefs) {
      await page.goto(`${BASE}${href}`);
      await idle();
      const card = page
        .locator('[data-test=resource-card]')
        .filter({ has: page.locator('[data-test=demand-1]', { hasText: '获取高清图' }) })
        .first();
      if ((await card.count()) === 0) continue;
      requested = { camera: href, id: await card.getAttribute('data-id') };
      break;
    }
    assert.ok(requested, 'some camera has a photo whose HD image can be requested');

    if (EXPECT_IMAGES) {
      const loaded = await page.locator('[data-test=resource-card] img').evaluateAll((imgs) => imgs.filter((i) => i.complete && i.naturalWidth > 0).length);
      assert.ok(loaded > 0, 'photo thumbnails load from the file server');
    }
    await shot('05-camera-detail');

    const card = page.locator(`[data-test=resource-card][data-id="${requested.id}"]`);
    await card.locator('[data-test=demand-1]').click();
    await toast('点播成功');
    await card.locator('[data-test=demand-state-1]', { hasText: '高清图排队中' }).waitFor();

    // The kind filter shows the counts of each kind.
    const kinds = await page.locator('[data-test=kind-filter] .el-radio-button').allInnerTexts();
    assert.equal(kinds.length, 4);
    assert.match(kinds[0], /^全部 \d+$/);
  });

  test('on-demand list shows the request with its state and progress', async () => {
    assert.ok(requested, 'needs the request of the previous step');
    await page.locator('[data-test=ondemand-link]').click();
    await page.waitForURL(/\/web\/device\/ondemand$/);
    const row = page.locator('[data-test=queue-table] tr.el-table__row', { has: page.locator(`a[data-id="${requested.id}"]`) });
    await row.waitFor();
    const state = (await row.locator('[data-test=queue-state]').innerText()).trim();
    assert.ok(['排队中', '获取中', '获取完成'].includes(state), `state label ${state}`);
    metrics.ondemand_progress_text = (await row.locator('[data-test=queue-progress]').innerText()).trim();
    const badge = await page.locator('[data-test=ondemand-link] .el-badge__content').innerText();
    assert.ok(Number(badge) >= 1, `open request badge ${badge}`);
    await shot('06-ondemand');
  });

  test('export of the camera list downloads an archive', async () => {
    await page.goto(`${BASE}/web/device/camera`);
    await firstRow('device-table');
    const file = await savedDownload(() => page.locator('[data-test=export]').click());
    assert.match(file.name, /\.zip$/);
    assert.ok(isZip(file.bytes), 'the export is a ZIP archive');
  });

  test('package download request is packed and downloadable from the download list', async () => {
    assert.ok(requested, 'needs the camera of the previous steps');
    await page.goto(`${BASE}${requested.camera}`);
    await idle();
    await page.locator('[data-test=package]').click();
    await toast('已提交打包请求');

    await page.locator('[data-test=nav] .nav-item', { hasText: '下载列表' }).click();
    await page.waitForURL(/\/web\/device\/download$/);
    const newest = await firstRow('download-table');
    // The service packs in the background; the list refreshes itself while work is pending.
    await newest.locator('[data-test=download-state]', { hasText: '打包完成' }).waitFor({ timeout: 120000 });
    const file = await savedDownload(() => newest.locator('[data-test=download-link]').click());
    assert.ok(isZip(file.bytes), 'the package is a ZIP archive');
    await shot('07-downloads');
  });

  test('sensors: category tabs, reading columns and history chart', async (t) => {
    await page.locator('[data-test=nav] .nav-item', { hasText: '环境传感器' }).click();
    await page.waitForURL(/\/web\/device\/sensor$/);
    await idle();
    const tabs = await page.locator('[data-test=sensor-tabs] .el-tabs__item').allInnerTexts();
    assert.deepEqual(tabs.map((x) => x.trim()), ['气象', '土壤', '水质']);
    const rows = page.locator('[data-test=sensor-table] tr.el-table__row');
    if ((await rows.count()) === 0) {
      await page.locator('[data-test=sensor-table] .el-table__empty-text', { hasText: '暂无传感器' }).waitFor();
      await shot('08-sensors');
      t.skip('no sensors of the first category: history not checked');
      return;
    }
    const headers = await page.locator('[data-test=sensor-table] thead th').allInnerTexts();
    for (const h of ['zorid', '别名', '状态', '更新时间']) assert.ok(headers.map((x) => x.trim()).includes(h), `heading ${h}`);
    await shot('08-sensors');

    await rows.first().locator('[data-test=sensor-history]').click();
    await page.locator('[data-test=reading-charts] canvas').first().waitFor({ timeout: 20000 });
    await shot('09-sensor-history');
    await page.keyboard.press('Escape');
  });

  test('video cameras page lists the registry read-only', async () => {
    await page.locator('[data-test=nav] .nav-item', { hasText: '摄像头' }).click();
    await page.waitForURL(/\/web\/device\/cam$/);
    await idle();
    assert.equal(await page.locator('[data-test=load-error]').count(), 0, 'the list loads');
    assert.equal(await page.locator('[data-test=vidcam-add]').count(), 0, 'no registration in the user console');
    await shot('10-video-cameras');
  });

  test('alerts: the bell counts the open alerts, the list acknowledges one', async () => {
    const bell = page.locator('[data-test=alert-bell]');
    await bell.waitFor();
    const badge = page.locator('[data-test=alert-count] sup');
    await badge.waitFor({ timeout: 15000 });
    const count = Number((await badge.innerText()).trim());
    assert.ok(count > 0, 'the sample data has open alerts');
    await bell.click();
    await page.waitForURL(/\/web\/device\/alert$/);
    await idle();
    const rows = page.locator('[data-test=alert-table] .el-table__body-wrapper tr.el-table__row');
    assert.equal(await rows.count(), Math.min(count, 10), 'the list opens on the open alerts');
    await shot('11-alerts');
    await rows.first().locator('[data-test=alert-ack]').click();
    await toast('已确认');
    await idle();
    const after = count - 1;
    if (after > 0) await page.locator('[data-test=alert-count] sup', { hasText: String(after) }).waitFor();
    else await badge.waitFor({ state: 'hidden' });
  });

  test('map: a marker per positioned device in its health colour, with no tile server', async () => {
    const tileRequests = [];
    page.on('request', (r) => {
      if (r.resourceType() === 'image' && !r.url().startsWith(BASE)) tileRequests.push(r.url());
    });
    await page.locator('[data-test=map-link]').click();
    await page.waitForURL(/\/web\/device\/map$/);
    await idle();
    const token = (await context.cookies()).find((c) => c.name === 't')?.value;
    const reply = await (await fetch(`${BASE}/api/ui/map?t=${token}`)).json();
    const placed = reply.data.placed;
    assert.ok(placed.length > 0, 'the sample data has placed devices');
    const markers = page.locator('[data-test=device-map] path.leaflet-interactive');
    await markers.first().waitFor();
    assert.equal(await markers.count(), placed.length);
    const fills = await markers.evaluateAll((els) => els.map((e) => e.getAttribute('fill')));
    const want = { ok: '#2e8b57', alert: '#d9363e' };
    const count = (list, colour) => list.filter((c) => c === colour).length;
    for (const health of ['ok', 'alert']) {
      assert.equal(count(fills, want[health]), placed.filter((d) => d.health === health).length, `${health} markers`);
    }
    await page.locator('.leaflet-control-scale').waitFor();
    if (!reply.data.tiles.url) assert.equal(tileRequests.length, 0, 'no tiles asked for without a tile source');
    await markers.first().click({ force: true });
    await page.locator('.leaflet-popup-content .map-popup').waitFor();
    await shot('12-map');
  });

  test('review queue: an event tagged with the keyboard only, the next one shown at once', async (t) => {
    const token = (await context.cookies()).find((c) => c.name === 't')?.value;
    const probe = await fetch(`${BASE}/api/ui/observation?untagged=1&t=${token}`);
    const body = probe.ok ? await probe.json().catch(() => null) : null;
    if (!body || body.code !== 200) return t.skip('no review queue on this server');
    if (body.data.total < 2) return t.skip('fewer than two untagged events');
    await page.locator('[data-test=review-link]').click();
    await page.waitForURL(/\/web\/device\/review$/);
    await page.locator('[data-test=review-start]').click();
    const progress = page.locator('[data-test=review-progress]');
    await progress.filter({ hasText: '已标注' }).waitFor();
    const before = await progress.innerText();
    const first = await page.locator('[data-test=review-event] .muted').first().innerText();
    await page.locator('body').click({ position: { x: 5, y: 5 } }); // focus off the inputs
    await page.keyboard.press('h');
    await page.keyboard.press('1');
    await page.locator('[data-test=review-draft]', { hasText: 'human' }).waitFor();
    const t0 = Date.now();
    await page.keyboard.press('Enter');
    await page.waitForFunction(
      (prev) => document.querySelector('[data-test=review-event] .muted')?.innerText !== prev,
      first,
    );
    metrics.review_next_ms = Date.now() - t0;
    const tagged = (text) => Number(/已标注 (\d+)/.exec(text)[1]);
    assert.equal(tagged(await progress.innerText()), tagged(before) + 1);
    await shot('13-review');
  });

  test('survey report: RAI table and chart, then activity', async (t) => {
    const token = (await context.cookies()).find((c) => c.name === 't')?.value;
    const probe = await fetch(`${BASE}/api/ui/report?kind=rai&t=${token}`);
    const body = probe.ok ? await probe.json().catch(() => null) : null;
    if (!body || body.code !== 200) return t.skip('no reports on this server');
    await page.locator('[data-test=report-link]').click();
    await page.waitForURL(/\/web\/device\/report$/);
    await idle();
    await page.locator('[data-test=report-chart] canvas').first().waitFor();
    const rows = page.locator('[data-test=report-table] .el-table__body-wrapper tr.el-table__row');
    assert.equal(await rows.count(), body.data.list.length);
    await shot('14-report-rai');
    await page.locator('[data-test=report-kind]').getByText('活动节律').click();
    await idle();
    await page.locator('[data-test=report-chart] canvas').first().waitFor();
    await shot('15-report-activity');
  });

  test('an invalid token leads back to the login page', async () => {
    await context.addCookies([{ name: 't', value: '0'.repeat(32), url: BASE, sameSite: 'Strict' }]);
    await page.goto(`${BASE}/web/device/station`);
    await page.waitForURL(/\/web\/login\?/);
    const url = new URL(page.url());
    assert.equal(url.searchParams.get('redirect'), '/device/station');
    assert.equal(url.searchParams.get('expired'), '1');
  });

  test('admin console: edit a basic setting and restore it', async () => {
    await context.clearCookies();
    await login('/admin/');
    await page.locator('[data-test=nav] .nav-item').nth(2).waitFor();
    const titles = await page.locator('[data-test=nav] .nav-item').allInnerTexts();
    // The service's three settings items, then the console's own accounts and audit pages.
    assert.deepEqual(titles.map((x) => x.trim()), ['基础配置', '第三方配置', '摄像头配置', '账号管理', '审计日志']);
    await page.waitForURL(/\/admin\/basics$/);
    await idle();

    const nameInput = page.locator('input[data-test=basic-name]');
    const original = await nameInput.inputValue();
    const edited = `e2e-${Date.now()}`;
    await nameInput.fill(edited);
    await page.locator('[data-test=basic-save]').click();
    await toast('保存成功');
    await page.reload();
    await idle();
    assert.equal(await nameInput.inputValue(), edited, 'the saved name reads back');
    await shot('11-admin-basics');

    await nameInput.fill(original);
    await page.locator('[data-test=basic-save]').click();
    await toast('保存成功');
  });

  test('admin console: an unreachable partner address is refused with its field error', async () => {
    await page.locator('[data-test=nav] .nav-item', { hasText: '第三方配置' }).click();
    await page.waitForURL(/\/admin\/other$/);
    await idle();
    const field = page.locator('input[data-test=openapi-station_hb]');
    const original = await field.inputValue();
    await field.fill('http://127.0.0.1:9/unreachable');
    await page.locator('[data-test=openapi-save]').click();
    await page.locator('[data-test=save-error]', { hasText: '有地址无法访问，未保存' }).waitFor();
    await page.locator('.el-form-item__error', { hasText: '无法访问 http://127.0.0.1:9/unreachable' }).waitFor();
    await shot('12-admin-partners');
    await page.getByRole('button', { name: '重新读取' }).click();
    await idle();
    assert.equal(await field.inputValue(), original, 'nothing was saved');
  });

  test('admin console: register, refuse a duplicate, and remove a video camera', async () => {
    await page.locator('[data-test=nav] .nav-item', { hasText: '摄像头配置' }).click();
    await page.waitForURL(/\/admin\/vidcam$/);
    await idle();
    const ip = `10.254.${Math.floor(Math.random() * 250)}.${Math.floor(Math.random() * 250) + 1}`;
    const name = `e2e-cam-${Date.now()}`;

    const register = async () => {
      await page.locator('[data-test=vidcam-add]').click();
      const dialog = page.locator('.el-dialog', { hasText: '添加摄像头' });
      await dialog.waitFor();
      assert.equal(await dialog.locator('input[type=password]').inputValue(), '', 'the password field starts empty');
      await dialog.locator('input[name=vc-name]').fill(name);
      await dialog.locator('input[name=vc-ip]').fill(ip);
      await dialog.locator('input[type=password]').fill('secret-e2e');
      await dialog.locator('[data-test=vidcam-save]').click();
      return dialog;
    };

    await register();
    await toast('摄像头已添加');
    const row = page.locator('[data-test=vidcam-table] tr.el-table__row', { hasText: ip });
    await row.waitFor();
    assert.ok(!(await row.innerText()).includes('secret-e2e'), 'the password is not shown');

    const dialog = await register();
    await dialog.locator('[data-test=vidcam-error]', { hasText: 'ip地址不能添加重复' }).waitFor();
    await shot('13-admin-video-cameras');
    await dialog.getByRole('button', { name: '取消' }).click();

    await row.locator('[data-test=vidcam-remove]').click();
    await page.locator('.el-message-box').getByRole('button', { name: '确定' }).click();
    await toast('已删除');
    await row.waitFor({ state: 'detached' });
  });

  test('admin console: create an account, find it in the audit log, log in with it', async () => {
    await page.locator('[data-test=nav] .nav-item', { hasText: '账号管理' }).click();
    await page.waitForURL(/\/admin\/accounts$/);
    await idle();
    const login = `e2e${Date.now()}`;
    const pass = 'e2e-viewer-pass';
    await page.locator('[data-test=account-add]').click();
    const dialog = page.locator('.el-dialog', { hasText: '新建账号' });
    await dialog.waitFor();
    await dialog.locator('input[name=acc-login]').fill(login);
    await dialog.locator('input[name=acc-name]').fill('巡护员');
    await dialog.locator('input[name=acc-pass]').fill(pass);
    await dialog.locator('[data-test=account-save]').click();
    await toast('账号已创建');
    const row = page.locator('[data-test=account-table] tr.el-table__row', { hasText: login });
    await row.waitFor();
    assert.ok((await row.innerText()).includes('查看员'), 'a new account is a viewer');
    assert.ok(!(await row.innerText()).includes(pass), 'the password is not shown');
    await shot('14-admin-accounts');

    await page.locator('[data-test=nav] .nav-item', { hasText: '审计日志' }).click();
    await page.waitForURL(/\/admin\/audit$/);
    const audit = page.locator('[data-test=audit-table] tr.el-table__row', { hasText: login }).first();
    await audit.waitFor({ timeout: 15000 });
    assert.ok((await audit.innerText()).includes('account_create'));
    await shot('15-admin-audit');

    // Logout ends the session; the viewer logs in to the user console and sees its role.
    await page.locator('[data-test=logout]').click();
    await page.waitForURL(/\/login/);
    await page.goto(`${BASE}/web/`);
    await page.waitForURL(/\/login/);
    await page.locator('input[name=user]').fill(login);
    await page.locator('input[name=pass]').fill(pass);
    await page.getByRole('button', { name: '登录' }).click();
    await page.waitForURL((url) => !url.pathname.endsWith('/login'));
    await page.locator('[data-test=role]', { hasText: '查看员' }).waitFor();
    // A viewer reads the lists; the controls that change things are not shown.
    await firstRow('device-table');
    await idle();
    assert.equal(await page.locator('[data-test=device-table] [data-test=edit]').count(), 0, 'no edit for a viewer');
    assert.equal(await page.locator('[data-test=export]').count(), 0, 'no export for a viewer');
    await shot('16-viewer-header');
    await page.locator('[data-test=logout]').click();
    await page.waitForURL(/\/login/);
  });

  test('no uncaught errors in the pages', () => {
    assert.deepEqual(pageErrors, []);
  });

  test('the consoles run under their Content-Security-Policy without a violation', async () => {
    if (EXPECT_CSP) {
      const res = await page.request.get(`${BASE}/web/`);
      const csp = res.headers()['content-security-policy'] || '';
      assert.match(csp, /script-src 'self';/);
      assert.match(csp, /frame-ancestors 'none'/);
    }
    assert.deepEqual(policyViolations, []);
  });
});
