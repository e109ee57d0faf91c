// Writes the C++ source that compiles the interface's build output into the program:
//   node scripts/embed-assets.mjs <build output folder> <output .cpp>
// Every file becomes one entry of zorvik::app::embedded_ui_assets() under its key,
// the path from the folder's root beginning with "/".
import { mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';

export function listFiles(root) {
  const files = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else files.push(path);
    }
  };
  walk(root);
  return files.map((path) => ({ key: `/${relative(root, path).split(sep).join('/')}`, bytes: readFileSync(path) }));
}

function cppString(text) {
  return `"${text.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
}

export function generateSource(files) {
  const lines = [
    '// Generated from the interface build output by ui/scripts/embed-assets.mjs; do not edit.',
    '#include "app/ui_assets.hpp"',
    '',
    'namespace zorvik::app {',
    '',
    'namespace {',
    '',
  ];
  files.forEach((file, index) => {
    const hex = [];
    for (let i = 0; i < file.bytes.length; i += 16) {
      const row = [...file.bytes.subarray(i, i + 16)].map((b) => `0x${b.toString(16).padStart(2, '0')}`);
      hex.push(`    ${row.join(', ')},`);
    }
    lines.push(`// ${file.key}`);
    lines.push(`const unsigned char kAsset${index}[] = {`);
    lines.push(...(hex.length ? hex : ['    0x00,']));
    lines.push('};');
    lines.push('');
  });
  lines.push('}  // namespace', '');
  lines.push('std::span<const EmbeddedAsset> embedded_ui_assets() {');
  lines.push('    static const EmbeddedAsset assets[] = {');
  files.forEach((file, index) => {
    lines.push(
      `        {${cppString(file.key)}, std::string_view(reinterpret_cast<const char*>(kAsset${index}), ${file.bytes.length})},`,
    );
  });
  lines.push('    };', '    return assets;', '}', '', '}  // namespace zorvik::app', '');
  return lines.join('\n');
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [, , input, output] = process.argv;
  if (!input || !output) {
    console.error('usage: embed-assets.mjs <build output folder> <output .cpp>');
    process.exit(2);
  }
  const files = listFiles(input);
  if (!files.some((f) => f.key === '/index.html')) {
    console.error(`${input}: no index.html; build the interface first`);
    process.exit(1);
  }
  mkdirSync(dirname(output), { recursive: true });
  writeFileSync(output, generateSource(files));
}
