import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { textsAsData } from '../../scripts/texts-as-data.mjs';
import { ru, en } from '../../src/lib/i18n/texts.js';

const file = fileURLToPath(new URL('../../src/lib/i18n/texts.js', import.meta.url));

describe('the texts in the built page', () => {
  it('read back as the same two dictionaries, key for key and in order', async () => {
    const out = await textsAsData(file).transform(readFileSync(file, 'utf8'), file);
    const built = await import(`data:text/javascript;base64,${Buffer.from(out.code).toString('base64')}`);
    expect(Object.entries(built.ru)).toEqual(Object.entries(ru));
    expect(Object.entries(built.en)).toEqual(Object.entries(en));
    // Only the texts module is rewritten.
    expect(await textsAsData(file).transform('export const x = 1;', file.replace('texts.js', 'translate.js'))).toBeNull();
  });
});
