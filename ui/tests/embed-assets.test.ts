// @vitest-environment node
import { mkdtempSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { generateSource, listFiles } from '../scripts/embed-assets.mjs';

describe('embed-assets', () => {
  it('keys every file by its path from the build root and writes its bytes', () => {
    const root = mkdtempSync(join(tmpdir(), 'zorvik-ui-'));
    mkdirSync(join(root, 'assets'));
    writeFileSync(join(root, 'index.html'), '<!doctype html>');
    writeFileSync(join(root, 'assets', '128x128@2x-x.png'), Buffer.from([0x89, 0x50, 0x00, 0xff]));
    writeFileSync(join(root, 'assets', 'empty.txt'), '');

    const files = listFiles(root);
    expect(files.map((f: { key: string }) => f.key)).toEqual([
      '/assets/128x128@2x-x.png',
      '/assets/empty.txt',
      '/index.html',
    ]);
    const source = generateSource(files);
    expect(source).toContain('0x89, 0x50, 0x00, 0xff,');
    expect(source).toContain('{"/assets/128x128@2x-x.png", std::string_view(reinterpret_cast<const char*>(kAsset0), 4)}');
    expect(source).toContain('kAsset1), 0)}');
    expect(source).toContain('{"/index.html", std::string_view(reinterpret_cast<const char*>(kAsset2), 15)}');
  });
});
