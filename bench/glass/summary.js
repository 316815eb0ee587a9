// The tables of a glass-to-glass run (bench/glass/run.sh): per sender the
// median of the rounds [min-max], the per-round ratios torvex/stock, and the
// converter and encoder settings both sides read back.
//
// Usage: node bench/glass/summary.js RESULTS_FILE
'use strict';
const fs = require('fs');

const file = process.argv[2];
if (!file) { console.error('usage: node summary.js RESULTS_FILE'); process.exit(2); }
const rounds = new Map();  // round -> { torvex, stock }
const comments = [];
let failed = 0;
for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
  if (line.startsWith('#')) { comments.push(line); continue; }
  const m = /^ROUND (\d+) (RESULT (.*)|FAILED (\w+))$/.exec(line);
  if (!m) continue;
  if (m[4]) { failed++; continue; }
  const r = JSON.parse(m[3]);
  if (!rounds.has(m[1])) rounds.set(m[1], {});
  rounds.get(m[1])[r.sender] = r;
}
// The senders of the run, in the order of its first round.
const senders = [];
for (const x of rounds.values()) for (const s of Object.keys(x)) if (!senders.includes(s)) senders.push(s);
if (senders.length === 1) senders.push('stock');
const all = s => [...rounds.values()].map(x => x[s]).filter(Boolean);

const stats = (values, digits = 1) => {
  const v = values.filter(x => typeof x === 'number' && isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return '-';
  const n = v.length, med = n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return n === 1 ? med.toFixed(digits) : `${med.toFixed(digits)} [${v[0].toFixed(digits)}-${v[n - 1].toFixed(digits)}]`;
};
const get = (r, path) => path.split('.').reduce((o, k) => (o == null ? undefined : o[k]), r);
const row = cells => '| ' + cells.join(' | ') + ' |';

const figures = [
  ['glass-to-glass median ms', 'glass.median', 1],
  ['glass-to-glass p95 ms', 'glass.p95', 1],
  ['median, first part ms', 'glass_first.median', 1],
  ['median, last part ms', 'glass_last.median', 1],
  ['last / first part', r => r.glass_last.median / r.glass_first.median, 3],
  ['frames presented /s', 'presented_fps', 1],
  ['frames decoded /s', 'decoded_fps', 1],
  ['frames encoded /s', 'encoded_fps', 1],
  ['frames unread (stamp)', 'unread', 0],
  ['viewer: packets lost / NACKs / PLIs', r => `${r.packets_lost} / ${r.nacks} / ${r.plis}`],
  ['sender CPU (cores)', 'cpu_sender', 3],
  ['captured X server CPU (cores)', 'cpu_x', 3],
  ['painter CPU (cores, apart)', 'cpu_painter', 3],
  ['encoded kbit/s', 'kbps', 0],
  ['samples (presented frames read)', 'glass.n', 0],
];
const stages = [
  ['draw -> encoder input', 'stages.draw_to_encoder.median'],
  ['encoder (input -> output)', 'stages.encode.median'],
  ['draw -> encoded', 'stages.draw_to_encoded.median'],
  ['encoded -> taken off the frame broadcast by a runtime task (host only)', 'stages.encoded_to_runtime.median'],
  ['draw -> last packet received', 'stages.draw_to_received.median'],
  ['  of which encoded -> received (difference of medians)',
   r => get(r, 'stages.draw_to_received.median') - get(r, 'stages.draw_to_encoded.median')],
  ['viewer jitter buffer (mean per frame)', 'jitter_buffer_ms'],
  ['decode (viewer)', 'stages.decode.median'],
  ['received -> expected display', 'stages.received_to_displayed.median'],
];
const value = (r, f) => (typeof f === 'function' ? f(r) : get(r, f));

for (const c of comments) console.log(c);
const any = all(senders[0])[0] || all(senders[1])[0];
if (!any) { console.log('no results'); process.exit(1); }
console.log(`\n## Glass to glass: 1920x1080, 30 fps, H.264 (openh264 preset), ${any.seconds} s per run after ` +
            `${any.warmup_s} s warm-up; first and last part ${any.part_s} s; ${rounds.size} rounds, ` +
            `median of the rounds [min-max]${failed ? `; ${failed} runs FAILED` : ''}\n`);
console.log(row(['figure', ...senders]));
console.log(row(['---', ...senders.map(() => '---')]));
const cell = (values, d) => (typeof values[0] === 'string' ? values.join(', ') : stats(values, d));
for (const [name, f, d] of figures) console.log(row([name, ...senders.map(s => cell(all(s).map(r => value(r, f)), d))]));
console.log('\nStages, median ms (median of the rounds [min-max]):\n');
console.log(row(['stage', ...senders]));
console.log(row(['---', ...senders.map(() => '---')]));
for (const [name, f] of stages) console.log(row([name, ...senders.map(s => stats(all(s).map(r => value(r, f)), 1))]));

const [A, B] = senders;
console.log(`\nRatios ${A} / ${B}, per round, median [min-max]:\n`);
const ratio = f => [...rounds.values()].filter(x => x[A] && x[B]).map(x => value(x[A], f) / value(x[B], f));
console.log(row(['glass median', 'glass p95', 'last-part median', 'sender CPU', 'sender + X CPU']));
console.log(row(['---', '---', '---', '---', '---']));
console.log(row([stats(ratio('glass.median'), 3), stats(ratio('glass.p95'), 3), stats(ratio('glass_last.median'), 3),
                 stats(ratio('cpu_sender'), 3), stats(ratio(r => r.cpu_sender + r.cpu_x), 3)]));

console.log(`\nPer round (median / p95 ms, ${A} then ${B}):`);
for (const [k, x] of rounds) {
  const f = r => (r ? `${r.glass.median.toFixed(1)} / ${r.glass.p95.toFixed(1)}` : 'failed');
  console.log(`  round ${Number(k) + 1}: ${A} ${f(x[A])}, ${B} ${f(x[B])}`);
}

console.log('\nSettings read back from the elements:');
for (const key of ['converter', 'encoder', 'encoder_caps']) {
  const seen = senders.map(s => [...new Set(all(s).map(r => r[key]))]);
  if (seen[0].length === 1 && seen[1].length === 1 && seen[0][0] === seen[1][0]) {
    console.log(`  ${key}: identical on both sides: ${seen[0][0]}`);
  } else {
    for (let i = 0; i < senders.length; i++) console.log(`  ${key} (${senders[i]}): ${seen[i].join(' || ')}`);
  }
}
const asked = all('torvex').map(r => r.bitrate_targets_not_applied);
const rss = s => all(s).map(r => (r.rss_end_kib - r.rss_start_kib) / 1024);
console.log('\nResident memory growth over the measured run, MiB: ' +
            senders.map(s => `${s} ${stats(rss(s), 1)}`).join(', '));
if (asked.some(n => n > 0)) {
  console.log(`  the host's quality controller asked for bitrates ${stats(asked, 0)} times per run ` +
              `(not applied: both encoders stay at the preset); last target ${stats(all('torvex').map(r => r.last_target_kbps), 0)} kbit/s`);
}
