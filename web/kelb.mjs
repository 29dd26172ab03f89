// kelb in JavaScript: the kelb library compiled to WebAssembly (kelb-core),
// with its C interface turned into calls on bytes, Blobs and streams. Runs
// in browsers and under Node; nothing it is given leaves the machine.
//
//   const kelb = await loadKelb();
//   const kel = kelb.compress(bytes, 'report.txt', STYLE.SAVED_SIZE);
//   const { name, bytes: back } = kelb.expand(kel);
//   const { name, length, style, ratio } = kelb.info(kel);
//   const { name, blob } = await kelb.expandStream(file.stream(), { total: file.size });
//
// Failures throw a KelbError: code (the result code, the command line's exit
// status), message (the command line's text for it, "invalid file-format")
// and reason (why, for a person; "" where nothing more is known).
import createKelbCore from './kelb-core.mjs';

export const STYLE = Object.freeze({ DEFAULT: 0, MAX_SIZE: 1, SAVED_SIZE: 2, AUTO_SIZE: 3 });
export const CODE = Object.freeze({ OK: 0, BAD_ARGS: 1, BAD_FORMAT: 2, NO_MEMORY: 3, IO_ERROR: 4, FAILED: 5 });
export const MAX_NAME_LEN = 66;
export const MAX_INPUT_LEN = 0xffffffff;

const MORE = -1;
// The pieces the streaming expander takes in and gives out: its memory.
const PIECE = 1 << 20;
// A header is at most 13 + 66 bytes; the listing reads no further.
const HEAD = 4096;
// Restored pieces are gathered into Blobs of about this size, so that the
// browser may keep them out of the page's memory.
const BLOB_PART = 16 << 20;
// Contexts of the reason lookup.
const COMPRESSOR = 0;
const EXPANDER = 1;
const DSTREAM = 2;

export class KelbError extends Error {
    constructor(code, message, reason = '') {
        super(message);
        this.name = 'KelbError';
        this.code = code;
        this.reason = reason;
    }
}

const encoder = new TextEncoder();

function isNode() {
    return typeof process === 'object' && typeof process.versions?.node === 'string';
}

// options.wasmBinary: the bytes of kelb-core.wasm, for a caller that has
// them; otherwise they are read beside this module.
export async function loadKelb(options = {}) {
    let wasmBinary = options.wasmBinary;
    if (wasmBinary === undefined && isNode()) {
        // Under Node the loader would fetch a file path, which Node's fetch
        // does not take.
        const { readFile } = await import('node:fs/promises');
        wasmBinary = await readFile(new URL('kelb-core.wasm', import.meta.url));
    }
    const core = await createKelbCore(wasmBinary !== undefined ? { wasmBinary } : {});
    return new Kelb(core);
}

// The stored name as the C interface takes it: UTF-8, as a command line on
// a UTF-8 system passes it, or the bytes themselves.
function nameBytes(name) {
    return typeof name === 'string' ? encoder.encode(name) : new Uint8Array(name);
}

// The name kelb -a gives the compressed file of an original of this name:
// cut at the first '.' of its last component, ".kel" added, at most
// MAX_NAME_LEN bytes.
export function kelName(name) {
    const bytes = nameBytes(name);
    const leaf = bytes.lastIndexOf(0x2f) + 1;
    const dot = bytes.indexOf(0x2e, leaf);
    const base = dot < 0 ? bytes : bytes.subarray(0, dot);
    const whole = new Uint8Array(base.length + 4);
    whole.set(base);
    whole.set(encoder.encode('.kel'), base.length);
    return new TextDecoder().decode(whole.subarray(0, MAX_NAME_LEN));
}

// Control characters as kelb -v and -e print them: \xhh.
export function printableName(name) {
    return name.replace(/[\x00-\x1f\x7f]/g, (c) => '\\x' + c.charCodeAt(0).toString(16).padStart(2, '0'));
}

class Kelb {
    constructor(core) {
        this.core = core;
        this.version = core.UTF8ToString(core._kelb_version_string());
        // One context of each kind, one-threaded: a page has one thread.
        this.compressorPtr = core._kelb_compressor_create(1) >>> 0;
        this.expanderPtr = core._kelb_expander_create(1) >>> 0;
        if (!this.compressorPtr || !this.expanderPtr)
            throw this.error(CODE.NO_MEMORY, -1, 0);
        // Room for the out-parameters of a call: pointers and size_t of 4 bytes.
        this.slots = this.alloc(16);
    }

    // Why the last call on a context failed, as the library says it.
    reason(kind, context) {
        return this.core.UTF8ToString(this.core._kelb_web_reason(kind, context));
    }

    error(code, kind, context, reason) {
        const message = this.core.UTF8ToString(this.core._kelb_result_message(code));
        return new KelbError(code, message, reason ?? (kind < 0 ? '' : this.reason(kind, context)));
    }

    // A KelbError of this code with the command line's text for it.
    failure(code, reason = '') {
        return this.error(code, -1, 0, reason);
    }

    alloc(len, reason = 'not enough memory in the page') {
        const p = this.core._malloc(Math.max(len, 1)) >>> 0;
        if (p === 0)
            throw new KelbError(CODE.NO_MEMORY, this.core.UTF8ToString(this.core._kelb_result_message(CODE.NO_MEMORY)), reason);
        return p;
    }

    free(p) {
        this.core._free(p);
    }

    slot(i) {
        return this.core.HEAPU32[(this.slots >>> 2) + i];
    }

    // bytes copied into the library's memory, released after fn.
    withBytes(bytes, fn) {
        const p = this.alloc(bytes.length);
        try {
            this.core.HEAPU8.set(bytes, p);
            return fn(p);
        } finally {
            this.free(p);
        }
    }

    withName(name, fn) {
        const bytes = nameBytes(name);
        if (bytes.includes(0))
            throw this.error(CODE.BAD_ARGS, -1, 0, 'a stored name holds no zero byte');
        const z = new Uint8Array(bytes.length + 1);
        z.set(bytes);
        return this.withBytes(z, fn);
    }

    // The relative name, folders joined by '/', under which kelb -e restores
    // a file that stores this name (null when -e refuses it). A browser
    // saves only its last component.
    safeName(name) {
        return this.withName(name, (p) => this.safeNameAt(p));
    }

    safeNameAt(p) {
        const out = this.alloc(MAX_NAME_LEN + 1);
        try {
            const code = this.core._kelb_safe_name(p, out, MAX_NAME_LEN + 1);
            return code === CODE.OK ? this.core.UTF8ToString(out) : null;
        } finally {
            this.free(out);
        }
    }

    // The compressed file of bytes, byte for byte what kelb -a writes for a
    // file of that content, stored under name, with that tree style.
    compress(bytes, name, style = STYLE.DEFAULT) {
        if (bytes.length > MAX_INPUT_LEN)
            throw this.error(CODE.IO_ERROR, -1, 0, 'files of 4 GiB or more cannot be stored');
        return this.withName(name, (n) => this.withBytes(bytes, (p) => this.compressAt(p, bytes.length, n, style)));
    }

    // take(view) makes the result of the compressed bytes, a view of the
    // library's memory that lasts until it returns.
    compressAt(p, len, name, style, take = (view) => view.slice()) {
        const core = this.core;
        const code = core._kelb_compress_alloc(this.compressorPtr, p, len, name, style, this.slots, this.slots + 4);
        if (code !== CODE.OK)
            throw this.error(code, COMPRESSOR, this.compressorPtr, code === CODE.BAD_ARGS ? this.badArgs(name, style) : undefined);
        const out = this.slot(0);
        try {
            return take(core.HEAPU8.subarray(out, out + this.slot(1)));
        } finally {
            core._kelb_free(out);
        }
    }

    // What a refused argument was, where the library gives no reason yet.
    badArgs(name, style) {
        const len = this.core.lengthBytesUTF8(this.core.UTF8ToString(name));
        const said = this.reason(COMPRESSOR, this.compressorPtr);
        if (said !== '')
            return said;
        if (![0, 1, 2, 3].includes(style))
            return `no tree style ${style}: 1, 2 or 3`;
        if (len === 0 || len > MAX_NAME_LEN)
            return `a stored name has 1 to ${MAX_NAME_LEN} bytes`;
        return '';
    }

    // A Blob or File compressed: read in pieces straight into the library's
    // memory (onProgress(done, total) as it goes), then compressed; the
    // result is a Blob.
    async compressBlob(blob, name, style = STYLE.DEFAULT, { onProgress } = {}) {
        if (blob.size > MAX_INPUT_LEN)
            throw this.error(CODE.IO_ERROR, -1, 0, 'files of 4 GiB or more cannot be stored');
        const bytes = nameBytes(name);
        if (bytes.includes(0))
            throw this.error(CODE.BAD_ARGS, -1, 0, 'a stored name holds no zero byte');
        const p = this.alloc(blob.size + bytes.length + 1, 'the page cannot hold a file of this size in memory');
        try {
            // The name's zero byte lies behind the input, in the same block.
            const n = p + blob.size;
            this.core.HEAPU8.set(bytes, n);
            this.core.HEAPU8[n + bytes.length] = 0;
            let done = 0;
            const reader = blob.stream().getReader();
            for (;;) {
                const piece = await readPiece(reader, this);
                if (piece.done)
                    break;
                if (done + piece.value.length > blob.size)
                    throw this.error(CODE.IO_ERROR, -1, 0, 'the file grew while it was read');
                this.core.HEAPU8.set(piece.value, p + done);
                done += piece.value.length;
                onProgress?.(done, blob.size);
            }
            if (done !== blob.size)
                throw this.error(CODE.IO_ERROR, -1, 0, 'the file shrank while it was read');
            return this.compressAt(p, done, n, style, (view) => new Blob([view]));
        } finally {
            this.free(p);
        }
    }

    // The original of a whole compressed file: { name, safeName, bytes }.
    // A file that announces more than limit bytes is refused with
    // NO_MEMORY before anything is allocated (the library's 1 GiB unless
    // said).
    expand(bytes, { limit } = {}) {
        const core = this.core;
        return this.withBytes(bytes, (p) => {
            core._kelb_expander_set_limit(this.expanderPtr, BigInt(limit ?? 1 << 30));
            const code = core._kelb_expand_alloc(this.expanderPtr, p, bytes.length, this.slots, this.slots + 4);
            if (code !== CODE.OK)
                throw this.error(code, EXPANDER, this.expanderPtr);
            const out = this.slot(0);
            try {
                const name = core._kelb_expander_stored_name(this.expanderPtr);
                return {
                    name: core.UTF8ToString(name),
                    safeName: this.safeNameAt(name),
                    bytes: core.HEAPU8.slice(out, out + this.slot(1)),
                };
            } finally {
                core._kelb_free(out);
            }
        });
    }

    // What a compressed file holds, as kelb -v lists it: { name (stored),
    // length (original), compressedLength, style (the header's byte), ratio
    // (the text kelb -v prints before its '%') }. bytes is the whole file,
    // or at least its first 4096 bytes with total its whole length; nothing
    // behind the header is read.
    info(bytes, total = bytes.length) {
        const core = this.core;
        const head = bytes.subarray(0, Math.min(bytes.length, HEAD));
        if (total < head.length || (total > head.length && head.length < HEAD))
            throw this.error(CODE.BAD_ARGS, -1, 0, `give the whole file or its first ${HEAD} bytes`);
        // The listing job works on a file: one of the in-memory file system
        // that holds the head and measures the whole length. The job reads
        // the header only, which lies within the head.
        const path = '/listing.kel';
        core.FS.writeFile(path, head);
        try {
            core.FS.lookupPath(path).node.usedBytes = total;
            const code = this.withName(path, (p) => core._kelb_web_list(this.expanderPtr, p));
            if (code !== CODE.OK)
                throw this.error(code, EXPANDER, this.expanderPtr);
            return {
                name: core.UTF8ToString(core._kelb_web_listed_name()),
                length: core._kelb_web_listed_original(),
                compressedLength: core._kelb_web_listed_compressed(),
                style: head[3],
                ratio: core.UTF8ToString(core._kelb_web_listed_ratio()),
            };
        } finally {
            core.FS.unlink(path);
        }
    }

    // A streaming expander: memory of a few pieces whatever the file's size.
    expander() {
        return new StreamExpander(this);
    }

    // The original of a compressed file that arrives as a ReadableStream
    // (File.stream()): { name, safeName, length, blob }. onHeader(expander)
    // once the header is read, onProgress(done, total) as input is taken.
    async expandStream(stream, { total, onHeader, onProgress } = {}) {
        const x = this.expander();
        const parts = [];
        let pending = [];
        let pendingLen = 0;
        const keep = (piece) => {
            pending.push(piece);
            pendingLen += piece.length;
            if (pendingLen >= BLOB_PART) {
                parts.push(new Blob(pending));
                pending = [];
                pendingLen = 0;
            }
        };
        try {
            const reader = stream.getReader();
            let done = 0;
            let told = false;
            while (!x.done) {
                const piece = await readPiece(reader, this);
                if (piece.done)
                    break;
                x.write(piece.value, keep);
                done += piece.value.length;
                if (!told && x.headerRead) {
                    told = true;
                    onHeader?.(x);
                }
                onProgress?.(done, total);
            }
            if (!x.done) {
                x.end(keep);
            } else {
                // The rest of the input lies behind the file, as kelb -e leaves it.
                reader.cancel().catch(() => {});
            }
            if (pending.length)
                parts.push(new Blob(pending));
            return { name: x.name, safeName: x.safeName, length: x.length, blob: new Blob(parts) };
        } finally {
            x.free();
        }
    }
}

// One piece of a stream's reader; a failing read is the command line's
// I/O error.
async function readPiece(reader, kelb) {
    try {
        const r = await reader.read();
        const v = r.value;
        return { value: v === undefined || v instanceof Uint8Array ? v : new Uint8Array(v.buffer ?? v, v.byteOffset ?? 0, v.byteLength), done: r.done };
    } catch (e) {
        throw kelb.error(CODE.IO_ERROR, -1, 0, String(e?.message ?? e));
    }
}

// Feeds a compressed file in pieces of any size; the restored bytes come
// out through a callback, piece by piece, in copies of their own.
class StreamExpander {
    constructor(kelb) {
        this.kelb = kelb;
        this.core = kelb.core;
        this.stream = this.core._kelb_dstream_create() >>> 0;
        if (!this.stream)
            throw kelb.error(CODE.NO_MEMORY, -1, 0);
        // The page keeps only pieces of the restored file at a time, and
        // the browser decides how large a file it saves: every length the
        // format holds is taken.
        this.core._kelb_dstream_set_limit(this.stream, BigInt(MAX_INPUT_LEN));
        this.in = kelb.alloc(PIECE);
        this.out = kelb.alloc(PIECE);
        this.slots = kelb.alloc(8);
        this.done = false;
        this.failed = null;
    }

    // The stored name, its safe form and the original length: known once
    // the header has been taken ("", null and 0 before).
    get headerRead() {
        return this.core.HEAPU8[this.core._kelb_dstream_stored_name(this.stream) >>> 0] !== 0;
    }

    get name() {
        return this.core.UTF8ToString(this.core._kelb_dstream_stored_name(this.stream));
    }

    get safeName() {
        return this.headerRead ? this.kelb.safeNameAt(this.core._kelb_dstream_stored_name(this.stream)) : null;
    }

    get length() {
        return Number(this.core._kelb_dstream_original_size(this.stream));
    }

    slot(i) {
        return this.core.HEAPU32[(this.slots >>> 2) + i];
    }

    // Hands each restored piece to onPiece; bytes behind a complete file are
    // taken and ignored. Throws the file's KelbError.
    write(bytes, onPiece) {
        this.check();
        if (this.done)
            return;
        let at = 0;
        for (;;) {
            const n = Math.min(bytes.length - at, PIECE);
            this.core.HEAPU8.set(bytes.subarray(at, at + n), this.in);
            const code = this.core._kelb_dstream_feed(this.stream, this.in, n, this.slots, this.out, PIECE, this.slots + 4);
            at += this.slot(0);
            const full = this.emit(this.slot(1), onPiece);
            if (code === CODE.OK) {
                this.done = true;
                return;
            }
            if (code !== MORE)
                this.fail(code);
            if (at >= bytes.length && !full)
                return;
        }
    }

    // The input has ended: what is left, or the error of a file cut short.
    end(onPiece) {
        this.check();
        for (;;) {
            const code = this.core._kelb_dstream_finish(this.stream, this.out, PIECE, this.slots + 4);
            this.emit(this.slot(1), onPiece);
            if (code === CODE.OK) {
                this.done = true;
                return;
            }
            if (code !== MORE)
                this.fail(code);
        }
    }

    emit(made, onPiece) {
        if (made > 0)
            onPiece(this.core.HEAPU8.slice(this.out, this.out + made));
        return made === PIECE;
    }

    check() {
        if (this.failed)
            throw this.failed;
        if (!this.stream)
            throw this.kelb.error(CODE.BAD_ARGS, -1, 0, 'the expander has been freed');
    }

    fail(code) {
        this.failed = this.kelb.error(code, DSTREAM, this.stream);
        throw this.failed;
    }

    free() {
        if (!this.stream)
            return;
        this.core._kelb_dstream_free(this.stream);
        this.kelb.free(this.in);
        this.kelb.free(this.out);
        this.kelb.free(this.slots);
        this.stream = 0;
    }
}
