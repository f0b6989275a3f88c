'use strict';
// 20 recognitions one after another through @vondrel/native's ocr.recognize (one shared
// `--serve` process, started by the first call), against one `vondrel-native-ocr IMAGE` process
// per image as the package ran it before. Each round of the package starts with no process.
// Run by scripts/bench, or by hand: node bench/ocr.bench.js [rounds]
const path = require('node:path');
const { buildDirectory, repositoryRoot } = require('../common/testing/js/build_outputs');

process.env.VONDREL_NATIVE_PREFIX = buildDirectory;
const { ocr } = require('../node');
const worker = require('../node/lib/ocr_worker');
const { runProgram, parseOutput } = require('../node/lib/run');

const rounds = Number(process.argv[2] ?? 3);
const count = 20;
const fixtures = path.join(repositoryRoot, 'ocr_helper', 'tests', 'fixtures');
const images = ['umlauts.png', 'note_1x.png', 'small_ui.png', 'dark_mode.png', 'two_columns.png']
  .map((name) => path.join(fixtures, name));

async function oneProcessPerImage(file) {
  return parseOutput('vondrel-native-ocr', await runProgram('vondrel-native-ocr', [file]));
}

// Milliseconds of each of the `count` calls.
async function timeCalls(recognize) {
  const times = [];
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    const result = await recognize(images[i % images.length]);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (!result.text) throw new Error(`no text from ${images[i % images.length]}`);
  }
  return times;
}

async function untilNoWorker() {
  while (worker.status().pid !== null) await new Promise((resolve) => setTimeout(resolve, 10));
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const sum = (values) => values.reduce((a, b) => a + b, 0);

function report(name, runs) {
  const total = median(runs.map(sum));
  const first = median(runs.map((t) => t[0]));
  const rest = median(runs.map((t) => sum(t.slice(1)) / (t.length - 1)));
  console.log(`${name.padEnd(28)} ${total.toFixed(0).padStart(6)} ms for ${count}  first ${first.toFixed(0).padStart(4)} ms  others ${rest.toFixed(1).padStart(6)} ms each`);
  return total;
}

async function main() {
  // The process ends as soon as a round leaves it idle, so every round starts it afresh.
  worker.settings.idleMilliseconds = 0;
  const perImage = [];
  const shared = [];
  for (let round = 0; round < rounds; round++) {
    perImage.push(await timeCalls(oneProcessPerImage));
    await untilNoWorker();
    const { started } = worker.status();
    shared.push(await timeCalls((file) => ocr.recognize(file)));
    // An idle period of 0 still keeps the process between calls made one after another.
    if (worker.status().started !== started + 1) throw new Error('the round used more than one process');
  }
  console.log(`median of ${rounds} rounds; OMP_THREAD_LIMIT=${process.env.OMP_THREAD_LIMIT ?? '(unset)'}`);
  const before = report('one process per image', perImage);
  const after = report('ocr.recognize (shared)', shared);
  console.log(`${(before / after).toFixed(2)}x faster`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
