'use strict';
// The built kestrava-agent.exe as a file: the application manifest the loader reads (DPI
// awareness, common controls) and, in a Release build, no symbol table.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const RT_MANIFEST = 24;
const CREATEPROCESS_MANIFEST_RESOURCE_ID = 1;

function agentExe() {
  const exe = process.env.KESTRAVA_AGENT_EXE;
  if (!exe) throw new Error('KESTRAVA_AGENT_EXE is not set: run the end-to-end tests through scripts/test');
  return exe;
}

// The parts of a PE image these checks read: the COFF header, the sections and a reader of
// the resource tree.
function readPe(buf) {
  assert.equal(buf.toString('latin1', 0, 2), 'MZ', 'not an MZ executable');
  const pe = buf.readUInt32LE(0x3c);
  assert.equal(buf.toString('latin1', pe, pe + 4), 'PE\0\0', 'no PE signature');
  const coff = pe + 4;
  const sectionCount = buf.readUInt16LE(coff + 2);
  const optionalSize = buf.readUInt16LE(coff + 16);
  const optional = coff + 20;
  const magic = buf.readUInt16LE(optional);
  assert.equal(magic, 0x20b, 'not a PE32+ (64-bit) image');
  const dirCount = buf.readUInt32LE(optional + 108);
  const dataDir = (i) => (i < dirCount
    ? { rva: buf.readUInt32LE(optional + 112 + 8 * i), size: buf.readUInt32LE(optional + 116 + 8 * i) }
    : { rva: 0, size: 0 });
  const sections = [];
  for (let i = 0, at = optional + optionalSize; i < sectionCount; i++, at += 40) {
    sections.push({
      name: buf.toString('latin1', at, at + 8).replace(/\0+$/, ''),
      virtualSize: buf.readUInt32LE(at + 8),
      rva: buf.readUInt32LE(at + 12),
      rawSize: buf.readUInt32LE(at + 16),
      rawOffset: buf.readUInt32LE(at + 20),
    });
  }
  const fileOffset = (rva) => {
    const s = sections.find((x) => rva >= x.rva && rva < x.rva + Math.max(x.virtualSize, x.rawSize));
    assert.ok(s, `RVA 0x${rva.toString(16)} lies in no section`);
    return s.rawOffset + (rva - s.rva);
  };

  // The resource with numeric type and name, in its first language; null when absent.
  function resource(type, name) {
    const root = dataDir(2);
    if (root.rva === 0 || root.size === 0) return null;
    const base = fileOffset(root.rva);
    const entry = (dirOffset, id) => {
      const named = buf.readUInt16LE(base + dirOffset + 12);
      const ids = buf.readUInt16LE(base + dirOffset + 14);
      for (let i = 0; i < named + ids; i++) {
        const at = base + dirOffset + 16 + 8 * i;
        const key = buf.readUInt32LE(at);
        const target = buf.readUInt32LE(at + 4);
        if (id === undefined || (!(key & 0x80000000) && key === id)) return target;
      }
      return null;
    };
    const typeDir = entry(0, type);
    if (typeDir === null || !(typeDir & 0x80000000)) return null;
    const nameDir = entry(typeDir & 0x7fffffff, name);
    if (nameDir === null || !(nameDir & 0x80000000)) return null;
    const leaf = entry(nameDir & 0x7fffffff, undefined);
    if (leaf === null || (leaf & 0x80000000)) return null;
    const dataRva = buf.readUInt32LE(base + leaf);
    const dataSize = buf.readUInt32LE(base + leaf + 4);
    const at = fileOffset(dataRva);
    return buf.subarray(at, at + dataSize);
  }

  return {
    symbolTable: buf.readUInt32LE(coff + 8),
    symbolCount: buf.readUInt32LE(coff + 12),
    sections,
    resource,
  };
}

function buildType() {
  const build = process.env.KESTRAVA_WIN_BUILD || path.resolve(path.dirname(agentExe()), '..', '..');
  try {
    const cache = fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8');
    const m = cache.match(/^CMAKE_BUILD_TYPE:\w+=(.*)$/m);
    return m ? m[1].trim() : '';
  } catch {
    return '';
  }
}

test('the executable carries the application manifest the loader reads', () => {
  const pe = readPe(fs.readFileSync(agentExe()));
  const data = pe.resource(RT_MANIFEST, CREATEPROCESS_MANIFEST_RESOURCE_ID);
  assert.ok(data, 'no RT_MANIFEST resource 1 in kestrava-agent.exe');
  const xml = data.toString('utf8').replace(/^\uFEFF/, '');
  assert.match(xml, /^<\?xml [^>]*\?>\s*<assembly xmlns="urn:schemas-microsoft-com:asm\.v1" manifestVersion="1\.0">/);
  assert.match(xml, /<\/assembly>\s*$/);
  // Windows 10 1607 and later read dpiAwareness and take its first value they know; older
  // systems read dpiAware, where "true/pm" asks for per-monitor awareness.
  assert.match(xml,
    /<dpiAwareness xmlns="http:\/\/schemas\.microsoft\.com\/SMI\/2016\/WindowsSettings">\s*PerMonitorV2\s*(,[^<]*)?<\/dpiAwareness>/);
  assert.match(xml,
    /<dpiAware xmlns="http:\/\/schemas\.microsoft\.com\/SMI\/2005\/WindowsSettings">\s*true\/pm\s*<\/dpiAware>/);
  assert.match(xml, /<application xmlns="urn:schemas-microsoft-com:asm\.v3">\s*<windowsSettings>/);
  const comctl = xml.match(/<dependentAssembly>\s*<assemblyIdentity ([^>]*)\/>/);
  assert.ok(comctl, 'no dependent assembly');
  assert.match(comctl[1], /name="Microsoft\.Windows\.Common-Controls"/);
  assert.match(comctl[1], /version="6\.0\.0\.0"/);
  assert.match(comctl[1], /publicKeyToken="6595b64144ccf1df"/);
  assert.match(xml, /<requestedExecutionLevel level="asInvoker" uiAccess="false"\/>/);
});

test('a Release executable has no symbol table and no debug sections', (t) => {
  const type = buildType();
  if (!['Release', 'MinSizeRel'].includes(type)) {
    t.skip(`the build in use is ${type || 'of unknown type'}, not Release`);
    return;
  }
  const pe = readPe(fs.readFileSync(agentExe()));
  assert.equal(pe.symbolTable, 0, 'COFF symbol table present');
  assert.equal(pe.symbolCount, 0, 'COFF symbols present');
  assert.deepEqual(pe.sections.map((s) => s.name).filter((n) => n.startsWith('.debug') || n.startsWith('/')), []);
});
