// The JavaScript module over the library compiled to WebAssembly: round
// trips, the codes of damaged and cut files, the streaming expander against
// the whole-buffer form, announcements it cannot hold, and, beside the
// native kelb, the same bytes and listings as the command line's.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, readFileSync, readdirSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { loadKelb, KelbError, CODE, STYLE, MAX_INPUT_LEN, MAX_NAME_LEN, kelName, printableName } from '../dist/kelb.mjs';
import { bytes, text, random, equalBytes, runKelb, tempDir, skipNative } from './support.mjs';

const MESSAGES = {
    [CODE.BAD_ARGS]: 'invalid arguments',
    [CODE.BAD_FORMAT]: 'invalid file-format',
    [CODE.NO_MEMORY]: 'memory allocation error',
    [CODE.IO_ERROR]: 'file I/O error',
    [CODE.FAILED]: 'error encountered',
};

let kelb;
before(async () => {
    kelb = await loadKelb();
});

const INPUTS = [
    ['empty', new Uint8Array(0)],
    ['one byte', new Uint8Array([0x41])],
    ['every value once', Uint8Array.from({ length: 256 }, (_, i) => i)],
    ['one value, 2 MiB', new Uint8Array(2 << 20).fill(7)],
    ['skewed, 100 kB', bytes(100000, 3)],
    ['text, 300 kB', text(300000)],
    ['uniform, 3 MiB', bytes(3 << 20, 5, 256).map((b, i) => (b + i * 2654435761) & 255)],
];

// The error a call throws, checked to be the command line's for its code.
function failure(fn, what = '') {
    try {
        fn();
    } catch (e) {
        assert.ok(e instanceof KelbError && e instanceof Error, `not a KelbError: ${e}`);
        assert.equal(e.message, MESSAGES[e.code], `message of code ${e.code}`);
        assert.equal(typeof e.reason, 'string');
        return e;
    }
    assert.fail(`${what}: no error thrown`);
}

// The streaming expander fed in pieces; { bytes } or { code }.
function streamed(input, pieces) {
    const x = kelb.expander();
    const out = [];
    try {
        let at = 0;
        for (const n of pieces) {
            if (x.done)
                break;
            x.write(input.subarray(at, at + n), (p) => out.push(p));
            at += n;
        }
        if (!x.done)
            x.end((p) => out.push(p));
        return { bytes: Buffer.concat(out), name: x.name, length: x.length };
    } catch (e) {
        if (!(e instanceof KelbError))
            throw e;
        assert.equal(e.message, MESSAGES[e.code]);
        return { code: e.code };
    } finally {
        x.free();
    }
}

function whole(input) {
    try {
        const r = kelb.expand(input);
        return { bytes: Buffer.from(r.bytes), name: r.name, length: r.bytes.length };
    } catch (e) {
        if (!(e instanceof KelbError))
            throw e;
        return { code: e.code };
    }
}

// Random piece sizes: mostly small, some across the expander's own pieces.
function randomPieces(len, seed) {
    const next = random(seed);
    const pieces = [];
    for (let left = len; left > 0;) {
        const r = next();
        const n = Math.min(left, r < 0.6 ? 1 + Math.floor(next() * 64) : r < 0.9 ? 1 + Math.floor(next() * 70000) : 1 + Math.floor(next() * 3000000));
        pieces.push(n);
        left -= n;
    }
    return pieces;
}

test('every input round-trips under every style, in one piece and through Blobs', async () => {
    for (const [what, input] of INPUTS) {
        for (const style of [STYLE.MAX_SIZE, STYLE.SAVED_SIZE, STYLE.AUTO_SIZE]) {
            const kel = kelb.compress(input, 'report.txt', style);
            const viaBlob = await kelb.compressBlob(new Blob([input]), 'report.txt', style);
            assert.ok(equalBytes(new Uint8Array(await viaBlob.arrayBuffer()), kel), `${what}, style ${style}, from a Blob`);
            const info = kelb.info(kel);
            assert.deepEqual({ ...info, ratio: undefined }, {
                name: 'report.txt', length: input.length, compressedLength: kel.length, style, ratio: undefined,
            }, `${what}, style ${style}`);
            const back = kelb.expand(kel);
            assert.equal(back.name, 'report.txt');
            assert.ok(equalBytes(back.bytes, input), `${what}, style ${style}`);
            const r = await kelb.expandStream(new Blob([kel]).stream(), { total: kel.length });
            assert.equal(r.name, 'report.txt');
            assert.equal(r.length, input.length);
            assert.ok(equalBytes(new Uint8Array(await r.blob.arrayBuffer()), input), `${what}, style ${style}, streamed`);
        }
    }
    // The default style is SAVED_SIZE, as on the command line.
    assert.ok(equalBytes(kelb.compress(INPUTS[4][1], 'a', STYLE.DEFAULT), kelb.compress(INPUTS[4][1], 'a', STYLE.SAVED_SIZE)));
});

test('names: stored as UTF-8 bytes, restored under the safe form kelb -e writes', () => {
    const kel = kelb.compress(text(100), '../x/./résumé.txt');
    assert.equal(kel[4], new TextEncoder().encode('../x/./résumé.txt').length);
    assert.deepEqual([kelb.expand(kel).name, kelb.expand(kel).safeName], ['../x/./résumé.txt', 'x/résumé.txt']);
    assert.equal(kelb.safeName('/..//.'), null);
    assert.equal(kelb.safeName('dir/'), 'dir/');
    // Names from DOS and Windows: given as stored, restored where kelb -e restores them on every host.
    const dos = kelb.compress(text(100), 'C:\\DOCS\\NOTES.TXT');
    assert.deepEqual([kelb.expand(dos).name, kelb.expand(dos).safeName], ['C:\\DOCS\\NOTES.TXT', 'DOCS/NOTES.TXT']);
    for (const [stored, safe] of [['C:NOTES.TXT', 'NOTES.TXT'], ['..\\..\\x', 'x'], ['\\\\server\\share\\d\\x', 'd/x'], ['C:\\', null]])
        assert.equal(kelb.safeName(stored), safe, stored);
    const table = [['report.txt', 'report.kel'], ['a.b.c', 'a.kel'], ['noext', 'noext.kel'], ['d.x/y.z', 'd.x/y.kel'],
        ['n'.repeat(64), 'n'.repeat(64) + '.k']];
    for (const [name, kel] of table)
        assert.equal(kelName(name), kel);
    assert.equal(printableName('a\tb\x7f'), 'a\\x09b\\x7f');
});

test('compression refuses what the command line refuses', () => {
    const cases = [
        ['empty name', '', STYLE.DEFAULT, CODE.BAD_ARGS],
        ['name of 67 bytes', 'n'.repeat(MAX_NAME_LEN + 1), STYLE.DEFAULT, CODE.BAD_ARGS],
        ['name with a zero byte', 'a\0b', STYLE.DEFAULT, CODE.BAD_ARGS],
        ['style 4', 'a', 4, CODE.BAD_ARGS],
        ['style -1', 'a', -1, CODE.BAD_ARGS],
    ];
    for (const [what, name, style, code] of cases) {
        const e = failure(() => kelb.compress(text(50), name, style));
        assert.equal(e.code, code, what);
        assert.notEqual(e.reason, '', `${what}: a reason`);
    }
    assert.equal(kelb.info(kelb.compress(text(50), 'n'.repeat(MAX_NAME_LEN))).name, 'n'.repeat(MAX_NAME_LEN));
});

// A compressed file of 4000 bytes over 30 values and its damaged forms.
function damagedCases() {
    const kel = kelb.compress(bytes(4000, 6, 30), 't.txt', STYLE.SAVED_SIZE);
    // Inner nodes all the way down: deeper than any tree of 256 leaves.
    const endless = kel.slice();
    endless.fill(0, 18, 18 + 300);
    const withNameLength = (n) => {
        const k = kel.slice();
        k[4] = n;
        return k;
    };
    return {
        kel,
        cases: [
            ['nothing', new Uint8Array(0), CODE.IO_ERROR],
            ['two bytes', kel.subarray(0, 2), CODE.IO_ERROR],
            ['the magic only', kel.subarray(0, 3), CODE.IO_ERROR],
            ['wrong magic', Uint8Array.from([0x6b, ...kel.subarray(1)]), CODE.BAD_FORMAT],
            ['cut in the header', kel.subarray(0, 17), CODE.IO_ERROR],
            ['header only', kel.subarray(0, 18), CODE.BAD_FORMAT],
            ['name length 0', withNameLength(0), CODE.IO_ERROR],
            ['name length 67', withNameLength(67), CODE.BAD_FORMAT],
            ['tree deeper than any', endless, CODE.BAD_FORMAT],
            ['data cut short', kel.subarray(0, kel.length >> 1), CODE.IO_ERROR],
            ['last byte missing', kel.subarray(0, kel.length - 1), CODE.IO_ERROR],
        ],
    };
}

test('damaged and cut files give the codes of the command line, whole and streamed', () => {
    for (const [what, input, code] of damagedCases().cases) {
        assert.equal(failure(() => kelb.expand(input), what).code, code, what);
        assert.deepEqual(streamed(input, [input.length]), { code }, `${what}, one piece`);
        assert.deepEqual(streamed(input, Array(input.length).fill(1)), { code }, `${what}, byte by byte`);
    }
    // After a failure the expander keeps its result.
    const x = kelb.expander();
    assert.throws(() => x.write(Uint8Array.of(1, 2, 3), () => {}), { code: CODE.BAD_FORMAT });
    assert.throws(() => x.end(() => {}), { code: CODE.BAD_FORMAT });
    x.free();
});

test('the streaming expander in random pieces gives what the whole-buffer form gives', () => {
    const { kel, cases } = damagedCases();
    const files = [
        ...INPUTS.slice(1).map(([what, input], i) => [what, kelb.compress(input, `f${i}.bin`, 1 + (i % 3))]),
        ['bytes behind the file', Uint8Array.from([...kel, 1, 2, 3, 4])],
        ...cases.map(([what, input]) => [what, input]),
    ];
    for (const [what, input] of files) {
        const expected = whole(input);
        for (let seed = 1; seed <= 4; seed++)
            assert.deepEqual(streamed(input, randomPieces(input.length, seed * 7919 + input.length)), expected, `${what}, seed ${seed}`);
    }
});

test('an announcement of 4 GiB is refused before anything is allocated', () => {
    const kel = kelb.compress(text(5000), 'big', STYLE.MAX_SIZE);
    new DataView(kel.buffer).setUint32(5 + 3, MAX_INPUT_LEN, true);
    assert.equal(kelb.info(kel).length, MAX_INPUT_LEN);
    const x = kelb.expander();
    const memory = kelb.core.HEAPU8.length;
    assert.equal(failure(() => kelb.expand(kel)).code, CODE.NO_MEMORY);
    assert.equal(failure(() => kelb.expand(kel, { limit: MAX_INPUT_LEN })).code, CODE.NO_MEMORY);
    // The streaming expander holds no more than its pieces: it restores what
    // the data holds, then finds it cut short.
    let made = 0;
    x.write(kel, (p) => (made += p.length));
    assert.throws(() => x.end((p) => (made += p.length)), { code: CODE.IO_ERROR });
    x.free();
    assert.ok(made >= 5000 && made < 1 << 20, `restored ${made}`);
    assert.equal(kelb.core.HEAPU8.length, memory, 'memory grew');
});

test('the listing takes the head of a file and its whole length', () => {
    const kel = kelb.compress(text(200000), 'long.txt', STYLE.AUTO_SIZE);
    const full = kelb.info(kel);
    assert.deepEqual(kelb.info(kel.subarray(0, 4096), kel.length), full);
    // A listing needs only the header: a file cut after it still lists.
    assert.equal(kelb.info(kel.subarray(0, 100)).name, 'long.txt');
    assert.equal(failure(() => kelb.info(kel.subarray(0, 100), kel.length)).code, CODE.BAD_ARGS);
});

// ---- Beside the native program ------------------------------------------------

// A kelb file of len bytes whose header says nothing but name and size.
function headerOnly(len, size, style = 1) {
    const k = new Uint8Array(len);
    k.set([0x4b, 0x65, 0x6c, style, 1, 0x61]);
    new DataView(k.buffer).setUint32(6, size, true);
    return k;
}

test('compressed bytes are kelb -a\'s for the same bytes, name and style, and kelb -a\'s files restore', { skip: skipNative }, async (t) => {
    const dir = tempDir(t);
    mkdirSync(join(dir, 'sub'));
    const names = ['report.txt', 'résumé d.x.txt', 'sub/data.bin'];
    for (const [what, input] of INPUTS) {
        for (const [i, name] of names.entries()) {
            writeFileSync(join(dir, name), input);
            for (const style of [0, 1, 2, 3]) {
                const args = ['-a', name, '-o', 'out.kel', ...(style ? [`-s${style}`] : [])];
                assert.equal(runKelb(args, dir).status, 0);
                const native = new Uint8Array(readFileSync(join(dir, 'out.kel')));
                const ours = kelb.compress(input, name, style);
                assert.ok(equalBytes(ours, native), `${what}, ${name}, style ${style}`);
                if (i > 0)
                    continue;
                // The native file restored, in one piece and streamed, and
                // listed as kelb -v lists it.
                assert.ok(equalBytes(kelb.expand(native).bytes, input), `${what}, style ${style}`);
                const r = await kelb.expandStream(new Blob([native]).stream());
                assert.ok(equalBytes(new Uint8Array(await r.blob.arrayBuffer()), input));
                const info = kelb.info(native);
                assert.equal(`\n${printableName(info.name)} compressed in out.kel ${info.ratio}%`, runKelb(['-v', 'out.kel'], dir).stdout);
            }
        }
    }
});

test('listings and their failures are kelb -v\'s, ratio ties and infinity included', { skip: skipNative }, (t) => {
    const dir = tempDir(t);
    const { cases } = damagedCases();
    const files = [
        ['12.25 exactly', headerOnly(49, 400)],
        ['12.75 exactly', headerOnly(51, 400)],
        ['4.125 exactly', headerOnly(33, 800)],
        ['single precision', headerOnly(247, 2000)],
        ['above 100%', headerOnly(400, 10)],
        ['original of 0 bytes', headerOnly(20, 0)],
        ['4 GiB announced', headerOnly(64, MAX_INPUT_LEN, 3)],
        ['style byte 9', headerOnly(30, 1000, 9)],
        ...cases.map(([what, input]) => [what, input]),
    ];
    for (const [what, input] of files) {
        writeFileSync(join(dir, 'x.kel'), input);
        const { stdout, status } = runKelb(['-v', 'x.kel'], dir);
        try {
            const info = kelb.info(input);
            assert.equal(status, 0, `${what}: kelb -v failed, the module did not`);
            assert.equal(`\n${printableName(info.name)} compressed in x.kel ${info.ratio}%`, stdout, what);
            assert.equal(info.style, input[3]);
        } catch (e) {
            if (!(e instanceof KelbError))
                throw e;
            assert.equal(e.code, status, what);
            assert.equal(stdout, ` kelbrix: ${e.message}\n`, what);
        }
    }
});

test('the .kel name is the one kelb -a gives', { skip: skipNative }, (t) => {
    const dir = tempDir(t);
    for (const name of ['report.txt', 'a.b.c', 'noext', 'x.', '.hidden', 'n'.repeat(64), 'm'.repeat(62) + '.txt', 'é'.repeat(31) + '.txt']) {
        const sub = join(dir, String(name.length) + name.charCodeAt(0));
        mkdirSync(sub);
        writeFileSync(join(sub, name), 'abc');
        assert.equal(runKelb(['-a', name], sub).status, 0, name);
        const made = readdirSync(sub).filter((f) => f !== name);
        assert.deepEqual(made, [kelName(name)], name);
    }
});
