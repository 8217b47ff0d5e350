// The build's programs as the browser tests run them: one that runs to its
// end, and services started in the background (their output in a log file),
// each stopped with one SIGTERM.
import {execFile, spawn} from 'node:child_process';
import {openSync, closeSync, readFileSync} from 'node:fs';
import net from 'node:net';
import {promisify} from 'node:util';

import {waitFor} from './browser.mjs';

const execFileAsync = promisify(execFile);

// Runs a program to its end; fails with its standard error when it fails.
export async function runProgram(file, args) {
  const {stdout} = await execFileAsync(file, args, {maxBuffer: 64 * 1024 * 1024});
  return stdout;
}

// A port on 127.0.0.1 that is free now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Whatever the test did, nothing it started outlives it.
const started = new Set();
process.on('exit', () => {
  for (const child of started) child.kill('SIGKILL');
});

export function startService(name, file, args, log) {
  const output = openSync(log, 'a');
  const child = spawn(file, args, {stdio: ['ignore', output, output]});
  closeSync(output);
  started.add(child);
  let ended = null;
  const exited = new Promise(resolve => child.on('exit', (code, signal) => {
    ended = signal ? `killed by ${signal}` : `exited with ${code}`;
    started.delete(child);
    resolve(ended);
  }));
  return {
    name,
    log,
    output: () => readFileSync(log, 'utf8'),
    ended: () => ended,
    // One SIGTERM, then up to 15 s to finish; killed when still running.
    // Returns how it ended.
    async stop() {
      if (ended) return ended;
      child.kill('SIGTERM');
      let timer;
      const late = new Promise(resolve => timer = setTimeout(resolve, 15000, 'still running'));
      if (await Promise.race([exited, late]) === 'still running') child.kill('SIGKILL');
      clearTimeout(timer);
      return exited;
    },
  };
}

// The first match of pattern in the service's output; fails when the
// service ends first or after timeoutMs.
export function waitForOutput(service, pattern, timeoutMs = 20000) {
  return waitFor(`${service.name} printing ${pattern}`, () => {
    const found = pattern.exec(service.output());
    if (found) return found;
    if (service.ended()) throw new Error(`${service.name} ${service.ended()}:\n${service.output()}`);
    return null;
  }, {timeoutMs, describe: () => service.output().slice(-2000)});
}
