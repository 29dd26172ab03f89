// The page's speed in headless Chromium against the native kelb on one core:
// a file compressed through #open-file and restored through #open-kel, from
// the pick to the save link, beside kelb -a and kelb -e under taskset -c 0,
// interleaved run by run. Prints medians in MB/s of the original's size.
//   node web/bench/speed.mjs FILE [RUNS]
// KELB_NATIVE names the native program (default build/kelb, a Release build).
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync, statSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { launch } from '../test/browser.mjs';

const web = dirname(dirname(fileURLToPath(import.meta.url)));
const [file, runsText = '5'] = process.argv.slice(2);
if (!file) {
    console.error('usage: node web/bench/speed.mjs FILE [RUNS]');
    process.exit(1);
}
const runs = Number(runsText);
const native = process.env.KELB_NATIVE ?? join(dirname(web), 'build', 'kelb');
const size = statSync(file).size;
const dir = mkdtempSync(join(tmpdir(), 'kelb-web-speed-'));

function timed(fn) {
    const t0 = process.hrtime.bigint();
    fn();
    return Number(process.hrtime.bigint() - t0) / 1e9;
}

async function timedAsync(fn) {
    const t0 = process.hrtime.bigint();
    await fn();
    return Number(process.hrtime.bigint() - t0) / 1e9;
}

function kelb(args) {
    const r = spawnSync('taskset', ['-c', '0', native, ...args], { cwd: dir });
    if (r.status !== 0)
        throw new Error(`kelb ${args.join(' ')}: ${r.stdout}`);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mbs = (seconds) => size / 1e6 / seconds;

copyFileSync(file, join(dir, 'input'));
kelb(['-a', 'input', '-o', 'ref.kel']);
const browser = await launch();
try {
    const page = await browser.newPage();
    await page.goto(pathToFileURL(join(web, 'dist', 'index.html')).href);
    await page.waitForSelector('body[data-ready=true]');
    const pick = async (input, path) => {
        await page.setInputFiles(input, path);
        await page.waitForSelector('#save:not([hidden])', { timeout: 600000 });
    };
    const t = { nativeA: [], pageA: [], nativeE: [], pageE: [] };
    for (let i = 0; i < runs; i++) {
        t.nativeA.push(timed(() => kelb(['-a', 'input', '-o', 'out.kel'])));
        t.pageA.push(await timedAsync(() => pick('#open-file', join(dir, 'input'))));
        rmSync(join(dir, 'input.restored'), { force: true });
        // -e restores under the stored name "input": in a folder of its own.
        const e = join(dir, `e${i}`);
        spawnSync('mkdir', [e]);
        copyFileSync(join(dir, 'ref.kel'), join(e, 'ref.kel'));
        t.nativeE.push(timed(() => {
            const r = spawnSync('taskset', ['-c', '0', native, '-e', 'ref.kel'], { cwd: e });
            if (r.status !== 0 || !existsSync(join(e, 'input')))
                throw new Error(`kelb -e: ${r.stdout}`);
        }));
        rmSync(e, { recursive: true, force: true });
        t.pageE.push(await timedAsync(() => pick('#open-kel', join(dir, 'ref.kel'))));
    }
    const row = (what, a, b) =>
        console.log(`${what.padEnd(12)} page ${mbs(median(a)).toFixed(1).padStart(7)} MB/s   native one core ${mbs(median(b)).toFixed(1).padStart(7)} MB/s   page/native ${(median(b) / median(a)).toFixed(2)}`);
    console.log(`${file}: ${size} bytes, ${runs} runs, medians`);
    row('compress', t.pageA, t.nativeA);
    row('restore', t.pageE, t.nativeE);
    console.log(JSON.stringify(t));
} finally {
    await browser.close();
    rmSync(dir, { recursive: true, force: true });
}
