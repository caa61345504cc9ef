// Installs the host into scratch DESTDIRs with `cmake --install` and checks
// each native-messaging manifest the way a browser reads it: strict JSON, the
// name its file name promises, an absolute path to the installed host, the
// stdio type and exactly the configured callers.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const ids = (list) => list.split(';').filter((id) => id !== '');
const chromiumOrigins = (list) => list.map((id) => `chrome-extension://${id}/`);

// The manifest directories of this configuration; an empty one installs none.
const browsers = [
  { name: 'Chromium', dir: config.chromiumManifestDir, list: 'allowed_origins',
    allowed: chromiumOrigins(ids(config.chromiumIds)) },
  { name: 'Google Chrome', dir: config.chromeManifestDir, list: 'allowed_origins',
    allowed: chromiumOrigins(ids(config.chromiumIds)) },
  { name: 'Firefox', dir: config.firefoxManifestDir, list: 'allowed_extensions',
    allowed: ids(config.firefoxIds) },
].filter((browser) => browser.dir !== '');

let failures = 0;
function check(title, body) {
  try {
    body();
    console.log(`ok - ${title}`);
  } catch (error) {
    failures += 1;
    console.log(`not ok - ${title}\n${error.stack}`);
  }
}

function run(args, env = {}) {
  const result = spawnSync(args[0], args.slice(1), {
    env: { ...process.env, ...env }, encoding: 'utf8' });
  return { status: result.status, output: `${result.stdout}${result.stderr}` };
}

function freshDir(name) {
  const dir = path.join(config.workDir, name);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

const under = (destdir, dir, prefix) =>
  path.join(destdir, path.isAbsolute(dir) ? dir : path.join(prefix, dir));

// The checks every installed manifest must pass; returns the parsed manifest.
function checkManifest(file, browser, destdir, expectedHostPath) {
  assert.ok(fs.existsSync(file), `${browser.name}: no manifest at ${file}`);
  const manifest = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.deepEqual(Object.keys(manifest).sort(),
                   ['description', 'name', 'path', 'type', browser.list].sort());
  assert.equal(manifest.name, path.basename(file, '.json'));
  assert.match(manifest.name, /^[a-z0-9_]+(\.[a-z0-9_]+)*$/);
  assert.equal(manifest.type, 'stdio');
  assert.equal(typeof manifest.description, 'string');
  assert.ok(path.isAbsolute(manifest.path), `relative path ${manifest.path}`);
  assert.equal(manifest.path, expectedHostPath);
  const installed = path.join(destdir, manifest.path);
  const stat = fs.statSync(installed);
  assert.ok(stat.isFile() && (stat.mode & 0o111) === 0o111, `${installed} is not executable`);
  assert.ok(fs.readFileSync(installed).equals(fs.readFileSync(config.hostFile)),
            `${installed} is not the built host`);
  assert.deepEqual(manifest[browser.list], browser.allowed);
  return manifest;
}

function installAndCheck(title, prefixOverride) {
  check(title, () => {
    const destdir = freshDir(title.replace(/\W+/g, '_'));
    const prefix = prefixOverride ?? config.prefix;
    const args = [config.cmake, '--install', config.buildDir];
    if (prefixOverride) args.push('--prefix', prefixOverride);
    const install = run(args, { DESTDIR: destdir });
    assert.equal(install.status, 0, install.output);
    const hostPath = path.join(path.isAbsolute(config.hostDir) ? '' : prefix, config.hostDir,
                               path.basename(config.hostFile));
    assert.ok(browsers.length > 0, 'no manifest directory configured');
    for (const browser of browsers) {
      const file = path.join(under(destdir, browser.dir, prefix), `${config.hostName}.json`);
      checkManifest(file, browser, destdir, path.resolve(hostPath));
    }
    // Nothing lands outside DESTDIR: everything cmake says it installed is under it.
    const installed = install.output.split('\n').filter((line) => /^-- (Installing|Up-to-date): /.test(line));
    assert.ok(installed.length >= browsers.length + 1, install.output);
    for (const line of installed) {
      assert.ok(line.replace(/^-- \S+ /, '').startsWith(destdir + '/'), line);
    }
    fs.rmSync(destdir, { recursive: true, force: true });
  });
}

installAndCheck('install with the configured prefix');
installAndCheck('install with --prefix at install time', '/opt/wg tunnel host');

// Given extension IDs, the manifests admit exactly those callers.
const renderCases = [
  { family: 'chromium', list: 'allowed_origins',
    ids: ['abcdefghijklmnopabcdefghijklmnop', 'ponmlkjihgfedcbaponmlkjihgfedcba'],
    allowed: ['chrome-extension://abcdefghijklmnopabcdefghijklmnop/',
              'chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/'] },
  { family: 'firefox', list: 'allowed_extensions',
    ids: ['wg-tunnel@example.org', '{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}'],
    allowed: ['wg-tunnel@example.org', '{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}'] },
  { family: 'chromium', list: 'allowed_origins', ids: [], allowed: [] },
];
// The host path must survive JSON (CMake's own install step cannot take such
// a prefix, but a manifest is also written by hand-run scripts).
const oddHostPath = '/opt/wg "tunnel" \\ host/wg-tunnel-host';
for (const { family, list, ids: given, allowed } of renderCases) {
  check(`${family} manifest for ${given.length} extension IDs`, () => {
    const dir = freshDir(`render_${family}_${given.length}`);
    const output = path.join(dir, `${config.hostName}.json`);
    const result = run([config.cmake, `-DFAMILY=${family}`, `-DNAME=${config.hostName}`,
                        `-DHOST_PATH=${oddHostPath}`,
                        `-DEXTENSION_IDS=${given.join(';')}`, `-DOUTPUT=${output}`,
                        '-P', config.manifestScript]);
    assert.equal(result.status, 0, result.output);
    const manifest = JSON.parse(fs.readFileSync(output, 'utf8'));
    assert.deepEqual(manifest[list], allowed);
    assert.equal(manifest.name, config.hostName);
    assert.equal(manifest.path, oddHostPath);
    fs.rmSync(dir, { recursive: true, force: true });
  });
}

// IDs that are not IDs are refused rather than pasted into the JSON.
const badIds = [
  ['chromium', 'ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP'],
  ['chromium', 'abcdefghijklmnop'],
  ['chromium', 'abcdefghijklmnopabcdefghijklmnoz'],
  ['firefox', 'x@y", "evil@example.org'],
  ['firefox', 'no-at-sign'],
  ['firefox', '{abc}'],
  ['firefox', '{0f1e2d3c4b5a-6978-8796-a5b4-c3d2e1f0}'],
];
for (const [family, id] of badIds) {
  check(`${family} ID ${JSON.stringify(id)} refused`, () => {
    const output = path.join(freshDir('refused'), 'refused.json');
    const result = run([config.cmake, `-DFAMILY=${family}`, `-DNAME=${config.hostName}`,
                        '-DHOST_PATH=/usr/libexec/wg-tunnel-host', `-DEXTENSION_IDS=${id}`,
                        `-DOUTPUT=${output}`, '-P', config.manifestScript]);
    assert.notEqual(result.status, 0);
    // CMake wraps long messages.
    assert.match(result.output.replace(/\s+/g, ' '), /not a valid .* extension ID/);
    assert.ok(!fs.existsSync(output));
  });
}

console.log(failures === 0 ? 'install checks passed' : `${failures} install checks failed`);
process.exit(failures === 0 ? 0 : 1);
