// Makes the page one file: the module, the WebAssembly (as base64) and the
// page's script inside index.html. Browsers refuse module files and fetches
// to a page opened from file://, but run the scripts it holds.
//   node inline_page.mjs TEMPLATE DIST OUTPUT
import { readFileSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';

const [template, dist, output] = process.argv.slice(2);
const web = dirname(template);

function fail(text) {
    console.error(`inline_page: ${text}`);
    process.exit(1);
}

// A file's text without its one import of a sibling module, which the
// bundle provides ahead of it.
function withoutImport(file, from) {
    const text = readFileSync(file, 'utf8');
    const line = new RegExp(`^import [^\\n]* from '\\./${from.replace('.', '\\.')}';\\n`, 'm');
    if (!line.test(text))
        fail(`${file} does not import ./${from}`);
    return text.replace(line, '');
}

const core = readFileSync(join(dist, 'kelb-core.mjs'), 'utf8');
const wasm = readFileSync(join(dist, 'kelb-core.wasm')).toString('base64');
const module = withoutImport(join(dist, 'kelb.mjs'), 'kelb-core.mjs');
// The page's names in a block of their own, apart from the module's.
const page = withoutImport(join(web, 'page.mjs'), 'kelb.mjs');
const script = [core, module, `const KELB_WASM_BASE64 = '${wasm}';`, `{\n${page}\n}`].join('\n');
// Text that would end or change the script element early.
if (/<\/script|<!--/i.test(script))
    fail('the script holds a sequence that ends it inside HTML');

const marker = '<script type="module" src="page.mjs"></script>';
const html = readFileSync(template, 'utf8');
if (html.split(marker).length !== 2)
    fail(`${template} must hold ${marker} once`);
writeFileSync(output, html.replace(marker, () => `<script type="module">\n${script}\n</script>`));
