// The page in headless Chromium, used as a person would: a .kel file made by
// the native kelb -a is picked, listed and saved; a file is compressed and
// its .kel compared with kelb -a's; damaged files show their message and
// offer nothing. The page is opened from file:// and from a static server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync, writeFileSync, mkdirSync, existsSync } from 'node:fs';
import { join, extname } from 'node:path';
import { pathToFileURL } from 'node:url';

import { launch, findChromium } from './browser.mjs';
import { dist, runKelb, tempDir, text, bytes, skipNative } from './support.mjs';
import { loadKelb } from '../dist/kelb.mjs';

const skip = skipNative || (findChromium() ? false : 'no chromium (apt-get install chromium, or set KELB_CHROMIUM)');

let browser;
let server;
let origin;

const TYPES = { '.html': 'text/html', '.mjs': 'text/javascript', '.wasm': 'application/wasm' };
// A page of the test's own, without the page's policy, that loads the module
// as another site would.
const MODULE_PAGE = `<!DOCTYPE html><script type="module">
import { loadKelb } from './kelb.mjs';
window.kelbLoaded = loadKelb();
</script>`;

before(async () => {
    if (skip)
        return;
    browser = await launch();
    server = createServer((req, res) => {
        const path = new URL(req.url, 'http://x').pathname;
        if (path === '/module-test.html') {
            res.writeHead(200, { 'content-type': 'text/html' });
            return res.end(MODULE_PAGE);
        }
        const file = join(dist, path.replace(/^\/+/, '') || 'index.html');
        if (!file.startsWith(dist) || !existsSync(file)) {
            res.writeHead(404);
            return res.end();
        }
        res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
        res.end(readFileSync(file));
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    origin = `http://127.0.0.1:${server.address().port}`;
});

after(async () => {
    await browser?.close();
    server?.close();
});

async function openPage(url = pathToFileURL(join(dist, 'index.html')).href) {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(url);
    await page.waitForSelector('body[data-ready=true]', { timeout: 20000 });
    page.errors = errors;
    return page;
}

// The bytes the page offers through #save, and the name it offers them under.
async function saved(page) {
    await page.waitForSelector('#save:not([hidden])', { timeout: 60000 });
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save')]);
    const chunks = [];
    for await (const c of await download.createReadStream())
        chunks.push(c);
    return { name: download.suggestedFilename(), attribute: await page.getAttribute('#save', 'download'), bytes: Buffer.concat(chunks) };
}

// Waits for the page to settle on a result: something to save or a failure.
async function settled(page) {
    await page.waitForFunction(() => {
        const m = document.getElementById('message');
        return !document.getElementById('save').hidden || m.classList.contains('error');
    }, null, { timeout: 60000 });
}

test('a .kel made by kelb -a is listed as kelb -v lists it and restored under its stored name', { skip }, async (t) => {
    const dir = tempDir(t);
    mkdirSync(join(dir, 'docs'));
    // Above the size that shows a progress bar.
    const original = Buffer.from(text(6 << 20));
    writeFileSync(join(dir, 'docs', 'notes.txt'), original);
    assert.equal(runKelb(['-a', 'docs/notes.txt', '-o', 'notes.kel', '-s1'], dir).status, 0);
    const listing = runKelb(['-v', 'notes.kel'], dir).stdout.trim();

    const page = await openPage();
    await page.evaluate(() => {
        window.progressShown = false;
        new MutationObserver(() => {
            if (!document.getElementById('progress').hidden)
                window.progressShown = true;
        }).observe(document.getElementById('progress'), { attributes: true });
    });
    await page.setInputFiles('#open-kel', join(dir, 'notes.kel'));
    const got = await saved(page);
    assert.deepEqual([got.name, got.attribute], ['notes.txt', 'notes.txt']);
    assert.ok(got.bytes.equals(original), 'restored bytes');
    const message = await page.textContent('#message');
    assert.ok(message.startsWith(listing), `${message} / ${listing}`);
    assert.match(message, /notes\.kel successfully decompressed into docs\/notes\.txt/);
    const details = await page.textContent('#details');
    for (const part of ['docs/notes.txt', '6,291,456 bytes', '1 MAX_SIZE', listing.split(' ').pop()])
        assert.ok(details.includes(part), `${part} in ${details}`);
    assert.match(await page.textContent('#note'), /cannot create the folders of docs\/notes\.txt/);
    assert.equal(await page.evaluate(() => window.progressShown), true, 'progress bar');
    assert.equal(await page.isHidden('#progress'), true);
    assert.deepEqual(page.errors, []);
    await page.close();
});

test('a file made into a .kel in the page is kelb -a\'s, for every style chosen', { skip }, async (t) => {
    const dir = tempDir(t);
    const original = Buffer.from(bytes(300000, 11, 200));
    writeFileSync(join(dir, 'report.txt'), original);
    const page = await openPage();
    for (const style of ['3', '1', '2']) {
        assert.equal(runKelb(['-a', 'report.txt', `-s${style}`], dir).status, 0);
        const native = readFileSync(join(dir, 'report.kel'));
        await page.selectOption('#style', style);
        if (style === '3')
            await page.setInputFiles('#open-file', join(dir, 'report.txt'));
        // A style chosen after the file compresses it again.
        await page.waitForFunction((s) => document.getElementById("details").textContent.includes(`Tree style${s} `) && !document.getElementById('save').hidden, style);
        const got = await saved(page);
        assert.equal(got.name, 'report.kel');
        assert.ok(got.bytes.equals(native), `style ${style}`);
        const line = runKelb(['-a', 'report.txt', `-s${style}`], dir).stdout.trim();
        assert.equal(await page.textContent('#message'), line);
    }
    assert.deepEqual(page.errors, []);
    await page.close();
});

test('damaged files and refused names show kelb -e\'s message and offer nothing to save', { skip }, async (t) => {
    const dir = tempDir(t);
    writeFileSync(join(dir, 'a.txt'), text(50000));
    assert.equal(runKelb(['-a', 'a.txt'], dir).status, 0);
    const kel = readFileSync(join(dir, 'a.kel'));
    const kelb = await loadKelb();
    const cases = [
        ['cut.kel', kel.subarray(0, kel.length - 10)],
        ['magic.kel', Buffer.concat([Buffer.from('KEL'), kel.subarray(3)])],
        ['short.kel', kel.subarray(0, 2)],
        ['refused.kel', kelb.compress(text(100), '/./..')],
        ['folder.kel', kelb.compress(text(100), 'docs/')],
    ];
    const page = await openPage();
    for (const [name, content] of cases) {
        writeFileSync(join(dir, name), content);
        const { stdout, status } = runKelb(['-e', name], dir);
        assert.notEqual(status, 0, name);
        // A good file first, so that a failure must take its save link away.
        await page.setInputFiles('#open-kel', join(dir, 'a.kel'));
        await page.waitForSelector('#save:not([hidden])');
        await page.setInputFiles('#open-kel', join(dir, name));
        await settled(page);
        assert.equal(await page.isHidden('#save'), true, name);
        assert.equal(await page.getAttribute('#save', 'download'), null, name);
        assert.equal(` kelbrix: ${await page.textContent('#message strong')}\n`, stdout, name);
    }
    if (process.env.KELB_WEB_SCREENSHOT) {
        await page.setViewportSize({ width: 390, height: 900 });
        await page.screenshot({ path: process.env.KELB_WEB_SCREENSHOT, fullPage: true });
    }
    await page.close();
});

test('from a static server the page works, and the module loads its WebAssembly beside itself', { skip }, async () => {
    const page = await openPage(`${origin}/index.html`);
    const original = Buffer.from(text(20000));
    await page.setInputFiles('#open-file', { name: 'x.txt', mimeType: 'text/plain', buffer: original });
    const kel = (await saved(page)).bytes;
    await page.setInputFiles('#open-kel', { name: 'x.kel', mimeType: 'application/octet-stream', buffer: kel });
    assert.ok((await saved(page)).bytes.equals(original));

    await page.goto(`${origin}/module-test.html`);
    const round = await page.evaluate(async () => {
        const kelb = await window.kelbLoaded;
        const input = new TextEncoder().encode('served '.repeat(100));
        const back = kelb.expand(kelb.compress(input, 'y.txt', 3));
        return [back.name, new TextDecoder().decode(back.bytes) === 'served '.repeat(100)];
    });
    assert.deepEqual(round, ['y.txt', true]);
    await page.close();
});

test('a file dropped on a zone is that zone\'s, and elsewhere its name decides', { skip }, async () => {
    const page = await openPage();
    const original = Buffer.from(text(30000));
    const drop = async (target, name, bytes) => {
        const data = await page.evaluateHandle(([n, b]) => {
            const dt = new DataTransfer();
            dt.items.add(new File([new Uint8Array(b)], n));
            return dt;
        }, [name, [...bytes]]);
        await page.dispatchEvent(target, 'drop', { dataTransfer: data });
    };
    await drop('#file-zone', 'drop.txt', original);
    const kel = await saved(page);
    assert.equal(kel.name, 'drop.kel');
    // A .kel dropped outside the zones is restored, not compressed.
    await drop('h1', 'drop.kel', kel.bytes);
    const back = await saved(page);
    assert.equal(back.name, 'drop.txt');
    assert.ok(back.bytes.equals(original));
    await page.close();
});

test('the controls have labels and are reached with the keyboard', { skip }, async () => {
    const page = await openPage();
    assert.equal(await page.getByLabel('Tree style').getAttribute('id'), 'style');
    assert.equal(await page.getByLabel(/Pick or drop a \.kel file/).getAttribute('id'), 'open-kel');
    assert.equal(await page.getByLabel(/Pick or drop any file/).getAttribute('id'), 'open-file');
    const reached = [];
    for (let i = 0; i < 3; i++) {
        await page.keyboard.press('Tab');
        reached.push(await page.evaluate(() => document.activeElement.id));
    }
    assert.deepEqual(reached, ['open-kel', 'style', 'open-file']);
    // The style's explanation follows the choice.
    await page.focus('#style');
    await page.keyboard.press('ArrowDown');
    assert.match(await page.textContent('#style-hint'), /without the tree size field/);
    await page.close();
});
