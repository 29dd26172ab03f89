// Headless Chromium for the page's tests and the speed measurement:
// Debian's chromium (KELB_CHROMIUM, or chromium on PATH), driven through
// playwright-core, with a profile of its own that is removed afterwards.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync, accessSync, constants } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, delimiter } from 'node:path';

export function findChromium() {
    if (process.env.KELB_CHROMIUM)
        return process.env.KELB_CHROMIUM;
    for (const dir of (process.env.PATH ?? '').split(delimiter)) {
        for (const name of ['chromium', 'chromium-browser']) {
            const path = join(dir, name);
            try {
                accessSync(path, constants.X_OK);
                return path;
            } catch {
                // not here
            }
        }
    }
    return null;
}

// A browser whose close() also removes its profile.
export async function launch() {
    const executablePath = findChromium();
    if (!executablePath)
        throw new Error('no chromium on PATH (apt-get install chromium, or set KELB_CHROMIUM)');
    const profile = mkdtempSync(join(tmpdir(), 'kelb-chromium-'));
    const args = [
        '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ];
    // Chromium's sandbox cannot start as root; anyone else keeps it.
    const root = process.getuid?.() === 0;
    const context = await chromium.launchPersistentContext(profile, {
        executablePath,
        headless: true,
        args,
        chromiumSandbox: !root,
        acceptDownloads: true,
    });
    const close = context.close.bind(context);
    context.close = async () => {
        try {
            await close();
        } finally {
            rmSync(profile, { recursive: true, force: true });
        }
    };
    return context;
}
