// The password proof, computed with WebCrypto so that one file serves both the Node technician
// and the browser console (loaded there as a classic script: it sets KestravaProof).
// HMAC-SHA256 of the nonce text under the password with its dashes removed, as 64 lower-case
// hex digits. The challenge's salt plays no part in the proof.
(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory();
  else root.KestravaProof = factory();
}(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  function proofKey(password) {
    return String(password).replace(/-/g, '');
  }

  function hex(bytes) {
    let s = '';
    for (const b of new Uint8Array(bytes)) s += b.toString(16).padStart(2, '0');
    return s;
  }

  async function proofHex(password, nonce, subtle = globalThis.crypto.subtle) {
    const enc = new TextEncoder();
    const key = await subtle.importKey('raw', enc.encode(proofKey(password)), { name: 'HMAC', hash: 'SHA-256' },
      false, ['sign']);
    return hex(await subtle.sign('HMAC', key, enc.encode(String(nonce))));
  }

  return { proofKey, proofHex, hex };
}));
