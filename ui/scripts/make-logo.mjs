// Draws the application logo (256 × 256 RGBA PNG): a blue rounded square with a white "Z".
import { deflateSync } from 'node:zlib';
import { writeFileSync } from 'node:fs';

const size = 256;
const pixels = Buffer.alloc(size * size * 4);
const inRoundedSquare = (x, y, r) => {
  const cx = Math.min(Math.max(x, r), size - 1 - r);
  const cy = Math.min(Math.max(y, r), size - 1 - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
};
const inZ = (x, y) => {
  const top = y >= 64 && y < 96 && x >= 68 && x < 188;
  const bottom = y >= 160 && y < 192 && x >= 68 && x < 188;
  // Diagonal from the top bar's right end to the bottom bar's left end.
  const t = (y - 80) / 96;
  const centre = 166 - t * 76;
  const diagonal = y >= 80 && y < 176 && Math.abs(x - centre) < 22;
  return top || bottom || diagonal;
};
for (let y = 0; y < size; y++) {
  for (let x = 0; x < size; x++) {
    const i = (y * size + x) * 4;
    if (!inRoundedSquare(x, y, 48)) continue;
    const white = inZ(x, y);
    pixels[i] = white ? 255 : 37;
    pixels[i + 1] = white ? 255 : 99;
    pixels[i + 2] = white ? 255 : 235;
    pixels[i + 3] = 255;
  }
}
const raw = Buffer.alloc(size * (size * 4 + 1));
for (let y = 0; y < size; y++) pixels.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
};
const header = Buffer.alloc(13);
header.writeUInt32BE(size, 0);
header.writeUInt32BE(size, 4);
header[8] = 8; // bit depth
header[9] = 6; // RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', header),
  chunk('IDAT', deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
writeFileSync(new URL('../src/assets/128x128@2x.png', import.meta.url), png);
