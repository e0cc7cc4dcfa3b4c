// Frame packets of screen:binary: a 16-byte little-endian header ("KV", version 1) and a JPEG.

export const HEADER_BYTES = 16;

// Returns {left, top, width, height, jpeg} or throws with the reason the packet is unusable.
export function parseFramePacket(buffer) {
  const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
  if (bytes.length < HEADER_BYTES) throw new Error(`pacote curto (${bytes.length} bytes)`);
  if (bytes[0] !== 0x4b || bytes[1] !== 0x56) throw new Error('pacote sem a marca KV');
  if (bytes[2] !== 1) throw new Error(`versão de pacote desconhecida (${bytes[2]})`);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const length = view.getUint32(12, true);
  if (length !== bytes.length - HEADER_BYTES) {
    throw new Error(`tamanho da imagem não confere (${length} de ${bytes.length - HEADER_BYTES})`);
  }
  return {
    left: view.getUint16(4, true),
    top: view.getUint16(6, true),
    width: view.getUint16(8, true),
    height: view.getUint16(10, true),
    jpeg: bytes.subarray(HEADER_BYTES),
  };
}

// 16 kHz mono signed 16-bit little-endian PCM to floats in [-1, 1). An odd trailing byte is dropped.
export function pcm16ToFloat(buffer) {
  const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
  const n = bytes.length >> 1;
  const view = new DataView(bytes.buffer, bytes.byteOffset, n * 2);
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) out[i] = view.getInt16(i * 2, true) / 32768;
  return out;
}
