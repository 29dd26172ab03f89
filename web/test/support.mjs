// What the tests share: the module built into dist/, the native kelb to
// compare with, temporary folders and inputs made from a seed.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const web = dirname(dirname(fileURLToPath(import.meta.url)));
export const dist = join(web, 'dist');

// The native program: KELB_NATIVE, or the README's build folder.
export const native = resolve(process.env.KELB_NATIVE ?? join(dirname(web), 'build', 'kelb'));
export const haveNative = existsSync(native);
export const skipNative = haveNative ? false : `no native kelb at ${native} (build it, or set KELB_NATIVE)`;

export function runKelb(args, cwd) {
    const r = spawnSync(native, args, { cwd, encoding: 'latin1' });
    if (r.error)
        throw r.error;
    return { stdout: r.stdout, status: r.status };
}

export function tempDir(t) {
    const dir = mkdtempSync(join(tmpdir(), 'kelb-web-'));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    return dir;
}

// A small fast generator, so that a failing case can be made again.
export function random(seed) {
    let s = seed >>> 0 || 1;
    return () => {
        s ^= s << 13;
        s >>>= 0;
        s ^= s >>> 17;
        s ^= s << 5;
        s >>>= 0;
        return s / 4294967296;
    };
}

// len bytes with a skewed distribution over alphabet values.
export function bytes(len, seed, alphabet = 256) {
    const next = random(seed);
    const out = new Uint8Array(len);
    for (let i = 0; i < len; i++)
        out[i] = Math.floor(next() ** 2 * alphabet);
    return out;
}

export function text(len) {
    const words = 'the tree of byte counts is stored ahead of the codes and restored first'.split(' ');
    const next = random(len + 7);
    let s = '';
    while (s.length < len)
        s += words[Math.floor(next() * words.length)] + (next() < 0.1 ? '.\n' : ' ');
    return new TextEncoder().encode(s.slice(0, len));
}

export function equalBytes(a, b) {
    return Buffer.from(a.buffer, a.byteOffset, a.length).equals(Buffer.from(b.buffer, b.byteOffset, b.length));
}
