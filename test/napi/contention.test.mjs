// Two and three instances writing to one change at once, each with several
// writes in flight on paths of its own, and no faults: none is refused, and
// everything they wrote is stored.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { seededService, serviceConfig } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

let svc;
let changes;
seededService('acme/crowd', ['two', 'three'], (s, c) => { svc = s; changes = c; });

const R = '/acme/crowd';
const ROUNDS = 10;
const IN_FLIGHT = 4;

async function onChange(change) {
  const fs = new VornFileSystem(serviceConfig(svc));
  await fs.editChange('crowd', null, change);
  return fs;
}

// Every instance keeps IN_FLIGHT writes going for ROUNDS rounds: new files,
// then rewrites of them, then appends to one log of its own.
async function writeAll(instances) {
  const refused = [];
  const expected = new Map();
  const one = async (fs, name, path, text, append) => {
    try {
      if (append) await fs.appendText(path, text);
      else await fs.writeText(path, text);
    } catch (e) {
      refused.push(`${name} ${path}: ${e.message}`);
    }
  };
  await Promise.all(instances.map(async (fs, k) => {
    const name = `w${k}`;
    let log = '';
    for (let round = 0; round < ROUNDS; round += 1) {
      const writes = [];
      for (let i = 0; i < IN_FLIGHT; i += 1) {
        const path = `${R}/${name}/f${i}.txt`;
        const text = `${name} ${round} ${i}\n`;
        expected.set(path, text);
        writes.push(one(fs, name, path, text, false));
      }
      const line = `${name} ${round}\n`;
      log += line;
      writes.push(one(fs, name, `${R}/${name}.log`, line, true));
      await Promise.all(writes);
    }
    expected.set(`${R}/${name}.log`, log);
  }));
  return { refused, expected };
}

describe('writers on one change, no faults', () => {
  for (const [count, key] of [[2, 'two'], [3, 'three']]) {
    test(`${count} instances with ${IN_FLIGHT + 1} writes in flight each: none is refused, all are stored`, async () => {
      const instances = [];
      for (let k = 0; k < count; k += 1) instances.push(await onChange(changes[key]));
      const { refused, expected } = await writeAll(instances);
      assert.deepEqual(refused, []);
      const fresh = await onChange(changes[key]);
      for (const [path, text] of expected) assert.equal(await fresh.readText(path), text, path);
    });
  }
});
