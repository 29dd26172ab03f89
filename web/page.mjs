// The page: a .kel file picked or dropped is listed and restored, any other
// file is compressed; the result is offered through the save link.
import { loadKelb, kelName, printableName, KelbError, CODE } from './kelb.mjs';

const $ = (id) => document.getElementById(id);
const message = $('message');
const progress = $('progress');
const details = $('details');
const note = $('note');
const save = $('save');
const style = $('style');

// Files above this size show a progress bar.
const PROGRESS_FROM = 4 << 20;

const STYLE_HINTS = {
    1: 'A leaf for every byte value, occurring or not: a fixed tree of 256 leaves.',
    2: 'Leaves only for the byte values that occur; the header also holds a tree size.',
    3: 'The same tree as 2, without the tree size field: 4 bytes smaller.',
};
const STYLE_NAMES = { 1: 'MAX_SIZE', 2: 'SAVED_SIZE', 3: 'AUTO_SIZE' };

let kelb = null;
let saveUrl = null;
let lastPlainFile = null;
// A later pick ends the work of an earlier one: its result is dropped.
let job = 0;

function showStyleHint() {
    $('style-hint').textContent = STYLE_HINTS[style.value];
}

function bytesText(n) {
    const whole = `${n.toLocaleString('en-US')} bytes`;
    if (n < 1000)
        return whole;
    const units = ['kB', 'MB', 'GB'];
    let v = n;
    let u = -1;
    while (v >= 1000 && u < units.length - 1) {
        v /= 1000;
        u++;
    }
    return `${whole} (${v.toFixed(1)} ${units[u]})`;
}

function reset() {
    if (saveUrl)
        URL.revokeObjectURL(saveUrl);
    saveUrl = null;
    save.hidden = true;
    save.removeAttribute('download');
    save.href = '#';
    details.hidden = true;
    details.replaceChildren();
    note.hidden = true;
    progress.hidden = true;
    message.classList.remove('error');
}

function say(text) {
    message.classList.remove('error');
    message.textContent = text;
}

// A failure as the command line names it, and why.
function sayError(e) {
    const err = e instanceof KelbError ? e : kelb ? kelb.failure(CODE.FAILED, String(e?.message ?? e)) : new KelbError(CODE.FAILED, 'error encountered', String(e?.message ?? e));
    message.classList.add('error');
    message.replaceChildren();
    const strong = document.createElement('strong');
    strong.textContent = err.message;
    message.append(strong);
    if (err.reason) {
        const why = document.createElement('span');
        why.className = 'reason';
        why.textContent = err.reason;
        message.append(why);
    }
    save.hidden = true;
    progress.hidden = true;
    message.scrollIntoView({ block: 'nearest' });
}

function showDetails(rows) {
    details.replaceChildren();
    for (const [term, value] of rows) {
        const dt = document.createElement('dt');
        dt.textContent = term;
        const dd = document.createElement('dd');
        dd.textContent = value;
        details.append(dt, dd);
    }
    details.hidden = false;
}

// size: the bytes the work makes or takes, whichever is more.
function progressFor(total, verb, size = total) {
    if (size <= PROGRESS_FROM)
        return undefined;
    progress.hidden = false;
    progress.value = 0;
    let shown = -1;
    return (done) => {
        const part = Math.min(done / total, 1);
        const percent = Math.floor(part * 100);
        if (percent === shown)
            return;
        shown = percent;
        progress.value = part;
        progress.setAttribute('aria-valuetext', `${percent}%`);
        say(`${verb}… ${percent}%`);
    };
}

function offer(blob, name) {
    saveUrl = URL.createObjectURL(blob);
    save.href = saveUrl;
    save.download = name;
    save.textContent = `Save ${name}`;
    save.hidden = false;
    // On a small screen the result lies below the pickers.
    save.scrollIntoView({ block: 'nearest' });
}

function styleText(byte) {
    return STYLE_NAMES[byte] ? `${byte} ${STYLE_NAMES[byte]}` : `${byte} (not one kelb writes)`;
}

async function openKel(file) {
    const mine = ++job;
    lastPlainFile = null;
    reset();
    say(`Reading ${file.name}…`);
    try {
        const head = new Uint8Array(await file.slice(0, 4096).arrayBuffer());
        const info = kelb.info(head, file.size);
        if (mine !== job)
            return;
        const safe = kelb.safeName(info.name);
        const listing = `${printableName(info.name)} compressed in ${file.name} ${info.ratio}%`;
        showDetails([
            ['Stored name', printableName(info.name)],
            ['Restored as', safe ?? '(refused)'],
            ['Original size', bytesText(info.length)],
            ['Compressed size', bytesText(info.compressedLength)],
            ['Ratio', `${info.ratio}%`],
            ['Tree style', styleText(info.style)],
        ]);
        say(listing);
        // kelb -e refuses, before it writes anything, a stored name that
        // leaves nothing once made safe, or that names a folder.
        if (safe === null)
            throw kelb.failure(CODE.BAD_FORMAT, `the stored name ${printableName(info.name)} leaves nothing to restore under`);
        if (safe.endsWith('/'))
            throw kelb.failure(CODE.IO_ERROR, `the stored name ${printableName(info.name)} names a folder`);
        const onProgress = progressFor(file.size, 'Restoring', Math.max(file.size, info.length));
        const restored = await kelb.expandStream(file.stream(), { total: file.size, onProgress });
        if (mine !== job)
            return;
        progress.hidden = true;
        const leaf = restored.safeName.split('/').pop();
        say(`${listing}\n${file.name} successfully decompressed into ${printableName(restored.safeName)}`);
        if (leaf !== restored.safeName) {
            note.textContent = `Saved as ${printableName(leaf)}: a browser cannot create the folders of ${printableName(restored.safeName)}.`;
            note.hidden = false;
        }
        offer(restored.blob, leaf);
    } catch (e) {
        if (mine === job)
            sayError(e);
    }
}

async function makeKel(file) {
    const mine = ++job;
    lastPlainFile = file;
    reset();
    say(`Reading ${file.name}…`);
    try {
        const chosen = Number(style.value);
        const onProgress = progressFor(file.size, 'Reading');
        const kel = await kelb.compressBlob(file, file.name, chosen, { onProgress });
        if (mine !== job)
            return;
        progress.hidden = true;
        const out = kelName(file.name);
        const info = kelb.info(new Uint8Array(await kel.slice(0, 4096).arrayBuffer()), kel.size);
        showDetails([
            ['Stored name', printableName(info.name)],
            ['Original size', bytesText(info.length)],
            ['Compressed size', bytesText(info.compressedLength)],
            ['Ratio', `${info.ratio}%`],
            ['Tree style', styleText(info.style)],
        ]);
        say(`${printableName(file.name)} successfully compressed into ${printableName(out)} ${info.ratio}%`);
        offer(kel, out);
    } catch (e) {
        if (mine === job)
            sayError(e);
    }
}

function isKel(file) {
    return /\.kel$/i.test(file.name);
}

// A drop on a zone is that zone's; anywhere else the name decides, and the
// browser does not open the file in place of the page.
function dropZone(zone, use) {
    zone.addEventListener('dragover', (e) => {
        e.preventDefault();
        zone.classList.add('over');
    });
    zone.addEventListener('dragleave', () => zone.classList.remove('over'));
    zone.addEventListener('drop', (e) => {
        e.preventDefault();
        e.stopPropagation();
        zone.classList.remove('over');
        const file = e.dataTransfer?.files?.[0];
        if (file && kelb)
            use(file);
    });
}

function start() {
    showStyleHint();
    style.addEventListener('change', () => {
        showStyleHint();
        if (lastPlainFile && kelb)
            makeKel(lastPlainFile);
    });
    // The input is emptied once its file is taken, so that picking the same
    // file again (changed, or after a failure) works it again.
    const picked = (use) => (e) => {
        const file = e.target.files?.[0];
        if (!file)
            return;
        e.target.value = '';
        use(file);
    };
    $('open-kel').addEventListener('change', picked(openKel));
    $('open-file').addEventListener('change', picked(makeKel));
    dropZone($('kel-zone'), openKel);
    dropZone($('file-zone'), makeKel);
    window.addEventListener('dragover', (e) => e.preventDefault());
    window.addEventListener('drop', (e) => {
        e.preventDefault();
        const file = e.dataTransfer?.files?.[0];
        if (file && kelb)
            (isKel(file) ? openKel : makeKel)(file);
    });
}

function wasmBytes() {
    // The one-file page carries the WebAssembly; served beside its files,
    // the module fetches it.
    if (typeof KELB_WASM_BASE64 !== 'string')
        return undefined;
    const text = atob(KELB_WASM_BASE64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++)
        bytes[i] = text.charCodeAt(i);
    return bytes;
}

start();
try {
    kelb = await loadKelb({ wasmBinary: wasmBytes() });
    $('version').textContent = `kelb library ${kelb.version}, WebAssembly.`;
    document.body.dataset.ready = 'true';
    say('Pick or drop a file.');
} catch (e) {
    sayError(e);
}
