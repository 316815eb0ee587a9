// The shaped-link benchmark's driver, started by run.sh once the link is up
// (settings come from its environment). Per round it runs both sides, one
// after the other, the order alternating between rounds:
//
//   host:   torvex_shaped_host (the host's desktop capture and viewer
//           connection, in namespace S) -> headless Chromium viewer (V);
//   anchor: headless Chromium drawing the same picture on a 1920x1080 canvas
//           and sending captureStream(30) with its own congestion control (S)
//           -> headless Chromium viewer (V);
//   anchor720: the same sender on a 1280x720 canvas: software 1080p H.264 in
//           Chromium is held back by the CPU for much of a run and never
//           fills 8 Mbit/s; at 720p it can, so the comparison includes a
//           browser sender that fills the link.
//
// Both senders use H.264 at the same ceiling (the host's encoder ceiling at
// 1920x1080x30). Every side's figures come from the same places: the tbf
// qdisc's counters on the link's egress towards V (sampled every 100 ms: what the sender put
// on the link, what the link carried, the queue) and the receiving page's
// getStats (frames decoded). Signalling goes over pipes only.
'use strict';
const path = require('path');
const fs = require('fs');
const { spawn, execFile } = require('child_process');
const readline = require('readline');
const { chromium } = require(path.join(__dirname, '../../torvex-server/tests/connection/viewer/node_modules/playwright-core'));

const env = process.env;
const NS_S = env.SHAPED_NS_S, NS_M = env.SHAPED_NS_M, NS_V = env.SHAPED_NS_V, DEV = env.SHAPED_IF;
const ADDR_S = env.SHAPED_ADDR_S;
const QUEUE_MS = Number(env.SHAPED_QUEUE_MS || 300);
const ROUNDS = Number(env.SHAPED_ROUNDS || 2);
const OUT = env.SHAPED_OUT;
const HOST_BIN = env.SHAPED_HOST_BIN;
const CHROMIUM = env.TORVEX_CHROMIUM || '/usr/bin/chromium';
// [{secs, mbit}], back to back.
const PHASES = (env.SHAPED_PHASES || '20:8,20:2,40:8').split(',').map(p => {
  const [s, m] = p.split(':').map(Number);
  return { secs: s, mbit: m };
});
const WIDTH = 1920, HEIGHT = 1080, FPS = 30;
const SIDES = { host: null, anchor: { width: 1920, height: 1080 }, anchor720: { width: 1280, height: 720 } };
// SHAPED_SIDES (e.g. "host") runs only those sides; the tables keep every
// column, empty for a side not run.
const RUN_SIDES = (env.SHAPED_SIDES || '').split(',').filter(s => s in SIDES);
const SIDE_NAMES = Object.keys(SIDES);
// Media plus retransmissions over the link: the 1 s offered rate counted as
// over the capacity past this margin (tbf's counters are sampled, not exact).
const OVER_MARGIN = 0.05;
// The host's encoder ceiling for openh264 at this pixel rate (0.15 bit per
// pixel); the anchor's sender is given the same maxBitrate. run() checks the
// host's first bitrate command against it.
const CEILING_KBPS = Math.floor(WIDTH * HEIGHT * FPS * 0.15 / 1000);
const SAMPLE_MS = 100;
const RATE_WINDOW_S = 1.0;   // the window of the rate that is held against the band
const BAND = 0.15;           // settled: within 15 % of capacity
const HOLD_S = 5;            // ... and staying there to the end of the phase, for at least this long
const GRACE_S = 2;           // overshoot is looked for from this long after a step

const sleep = ms => new Promise(r => setTimeout(r, ms));
const now = () => performance.now() / 1000;
const log = (...a) => console.error(new Date().toISOString().slice(11, 19), ...a);

function tc(args) {
  return new Promise((resolve, reject) => {
    execFile('tc', ['-n', NS_M, ...args], { timeout: 5000 }, (err, stdout) => (err ? reject(err) : resolve(stdout)));
  });
}
async function setRate(mbit) {
  await tc(['qdisc', 'change', 'dev', DEV, 'root', 'handle', '1:', 'tbf', 'rate', `${mbit}mbit`, 'burst', '5000',
            'latency', `${QUEUE_MS}ms`]);
}
async function qdiscStats() {
  const j = JSON.parse(await tc(['-s', '-j', 'qdisc', 'show', 'dev', DEV]));
  const q = j.find(x => x.kind === 'tbf');
  return { bytes: q.bytes, packets: q.packets, drops: q.drops, backlog: q.backlog, qlen: q.qlen };
}

// Samples the qdisc every SAMPLE_MS until stopped: [{t, bytes, packets, drops, backlog, mbit}].
function startSampler(state) {
  const samples = [];
  let stopped = false;
  const loop = (async () => {
    while (!stopped) {
      const due = now() + SAMPLE_MS / 1000;
      try {
        const s = await qdiscStats();
        samples.push({ t: now(), mbit: state.mbit, ...s });
      } catch (e) { log('tc stats:', e.message); }
      const left = due - now();
      if (left > 0) await sleep(left * 1000);
    }
  })();
  return { samples, stop: async () => { stopped = true; await loop; } };
}

// ---- pages ----------------------------------------------------------------

const BROWSER_ARGS = ['--no-sandbox', '--disable-features=WebRtcHideLocalIpsWithMdns',
                      '--autoplay-policy=no-user-gesture-required', '--disable-gpu'];

// Chromium in a namespace: `ip netns exec` execs it in place, so Playwright's
// pipe (fds 3 and 4) and its process stay the browser's.
async function launchIn(ns) {
  const wrapper = path.join(OUT, `chromium-${ns}.sh`);
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec '${ns}' '${CHROMIUM}' "$@"\n`, { mode: 0o755 });
  return chromium.launch({ executablePath: wrapper, headless: true, args: BROWSER_ARGS });
}

// The receiving page (both sides): offers to receive video (and audio, which
// neither sender fills), answers candidates, reports inbound video stats.
async function viewerPage(browser, emit) {
  const page = await browser.newPage();
  page.on('pageerror', e => log('viewer page:', String(e)));
  await page.exposeFunction('emit', emit);
  await page.evaluate(() => {
    window.start = async () => {
      const pc = window.pc = new RTCPeerConnection({ iceServers: [] });
      const video = pc.addTransceiver('video', { direction: 'recvonly' });
      pc.addTransceiver('audio', { direction: 'recvonly' });
      // Both senders send the same codec: constrained-baseline H.264,
      // packetization mode 1 (what the host sends), with its retransmissions.
      const caps = RTCRtpReceiver.getCapabilities('video').codecs;
      const h264 = caps.filter(c => c.mimeType === 'video/H264' && /packetization-mode=1/.test(c.sdpFmtpLine || '') &&
                                    /profile-level-id=42e0/.test(c.sdpFmtpLine || ''));
      video.setCodecPreferences([...h264, ...caps.filter(c => /rtx|red|ulpfec/.test(c.mimeType))]);
      pc.ondatachannel = () => {};
      pc.onicecandidate = e => emit({ type: 'candidate', init: e.candidate ? e.candidate.toJSON() : null });
      setInterval(async () => {
        const st = await pc.getStats();
        let video = null, rtt = null;
        st.forEach(r => {
          if (r.type === 'inbound-rtp' && r.kind === 'video') {
            video = { bytes: r.bytesReceived, frames: r.framesDecoded, lost: r.packetsLost, keyframes: r.keyFramesDecoded,
                      width: r.frameWidth, height: r.frameHeight, codec: r.codecId, nacks: r.nackCount, plis: r.pliCount };
            const c = st.get(r.codecId); if (c) video.mime = c.mimeType;
          }
          if (r.type === 'candidate-pair' && r.nominated && r.state === 'succeeded') rtt = r.currentRoundTripTime;
        });
        emit({ type: 'stats', video, rtt, state: pc.connectionState });
      }, 500);
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      return pc.localDescription.sdp;
    };
    window.answer = async sdp => {
      await pc.setRemoteDescription({ type: 'answer', sdp });
      for (const c of (window.pending || []).splice(0)) await pc.addIceCandidate(c);
      window.remoteSet = true;
    };
    window.candidate = async init => {
      if (!init) return;
      if (window.remoteSet) await pc.addIceCandidate(init); else (window.pending = window.pending || []).push(init);
    };
  });
  return page;
}

// The anchor's sender: the same picture as the host's painter (see
// shaped_host.cpp), drawn on a canvas every 1/30 s, captured at 30 fps and
// sent as H.264 (constrained baseline, packetization mode 1, as the host
// sends) with maxBitrate at the host's ceiling and the resolution held.
async function anchorSenderPage(browser, emit, opts) {
  const page = await browser.newPage();
  page.on('pageerror', e => log('anchor page:', String(e)));
  await page.exposeFunction('emit', emit);
  await page.evaluate(o => {
    const W = o.width, H = o.height;
    const canvas = document.createElement('canvas');
    canvas.width = W; canvas.height = H;
    document.body.appendChild(canvas);
    const ctx = canvas.getContext('2d');
    let x = 0x2545F491;
    const next = () => { x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0; return x; };
    const T = 128;
    const tile = ctx.createImageData(T, T);
    for (let i = 0; i < T * T; i++) {
      const v = next();
      tile.data[i * 4] = 120 + (v & 15); tile.data[i * 4 + 1] = 120 + ((v >>> 4) & 15);
      tile.data[i * 4 + 2] = 120 + ((v >>> 8) & 15); tile.data[i * 4 + 3] = 255;
    }
    ctx.fillStyle = '#000'; ctx.fillRect(0, 0, W, H);
    let due = performance.now();
    const paint = () => {
      for (let i = 0; i < 24; i++) {
        const px = next() % (W - 120), py = next() % (H - 120);
        ctx.fillStyle = '#' + (next() & 0xffffff).toString(16).padStart(6, '0');
        ctx.fillRect(px, py, 120, 120);
      }
      for (let i = 0; i < 12; i++) {
        const px = next() % (W - T), py = next() % (H - T);
        ctx.putImageData(tile, px, py);
      }
      due += 1000 / 30;
      setTimeout(paint, Math.max(0, due - performance.now()));
    };
    paint();
    const stream = canvas.captureStream(o.fps);
    window.track = stream.getVideoTracks()[0];
    window.track.contentHint = 'detail';
    window.answerOffer = async sdp => {
      const pc = window.pc = new RTCPeerConnection({ iceServers: [] });
      pc.onicecandidate = e => emit({ type: 'candidate', init: e.candidate ? e.candidate.toJSON() : null });
      await pc.setRemoteDescription({ type: 'offer', sdp });
      const t = pc.getTransceivers().find(t => t.receiver.track.kind === 'video');
      t.direction = 'sendonly';
      await t.sender.replaceTrack(window.track);
      const h264 = RTCRtpSender.getCapabilities('video').codecs.filter(c =>
        c.mimeType === 'video/H264' && /packetization-mode=1/.test(c.sdpFmtpLine || '') &&
        /profile-level-id=42e0/.test(c.sdpFmtpLine || ''));
      const rest = RTCRtpSender.getCapabilities('video').codecs.filter(c => /rtx|red|ulpfec/.test(c.mimeType));
      if (!h264.length) throw new Error('no constrained-baseline H.264 in this Chromium');
      t.setCodecPreferences([...h264, ...rest]);
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      const p = t.sender.getParameters();
      p.encodings[0].maxBitrate = o.maxBitrate;
      p.degradationPreference = 'maintain-resolution';
      await t.sender.setParameters(p);
      for (const c of (window.pending || []).splice(0)) await pc.addIceCandidate(c);
      window.remoteSet = true;
      setInterval(async () => {
        const st = await pc.getStats();
        let out = null, avail = null;
        st.forEach(r => {
          if (r.type === 'outbound-rtp' && r.kind === 'video')
            out = { target: r.targetBitrate, bytes: r.bytesSent, frames: r.framesEncoded, limit: r.qualityLimitationReason,
                    width: r.frameWidth, encoder: r.encoderImplementation };
          if (r.type === 'candidate-pair' && r.nominated && r.state === 'succeeded') avail = r.availableOutgoingBitrate;
        });
        emit({ type: 'sender', out, avail });
      }, 500);
      return pc.localDescription.sdp;
    };
    window.candidate = async init => {
      if (!init) return;
      if (window.remoteSet) await pc.addIceCandidate(init); else (window.pending = window.pending || []).push(init);
    };
  }, opts);
  return page;
}

// ---- the host's process -----------------------------------------------------

// Children to end when the driver is told to stop (run.sh's trap then
// removes the namespaces and whatever is left in them).
const children = new Set();
for (const [sig, code] of [['SIGINT', 130], ['SIGTERM', 143]]) {
  process.on(sig, () => {
    for (const c of children) { try { c.kill('SIGKILL'); } catch (e) { /* gone */ } }
    // Playwright's own handlers close the browsers; give them a moment.
    setTimeout(() => process.exit(code), 300);
  });
}

function startHost(onEvent, logFile) {
  const errOut = fs.openSync(logFile, 'w');
  // SHAPED_HOST_CPUS pins the host's process (and the X server it starts).
  const pin = env.SHAPED_HOST_CPUS ? ['taskset', '-c', env.SHAPED_HOST_CPUS] : [];
  const child = spawn('ip', ['netns', 'exec', NS_S, ...pin, HOST_BIN, '--address', ADDR_S], { stdio: ['pipe', 'pipe', errOut] });
  const rl = readline.createInterface({ input: child.stdout });
  rl.on('line', l => { let m; try { m = JSON.parse(l); } catch (e) { return; } onEvent(m); });
  children.add(child);
  const exited = new Promise(r => child.on('exit', (code, sig) => { children.delete(child); r({ code, sig }); }));
  return {
    send: m => { try { child.stdin.write(JSON.stringify(m) + '\n'); } catch (e) { /* gone */ } },
    stop: async () => {
      try { child.stdin.write(JSON.stringify({ cmd: 'quit' }) + '\n'); child.stdin.end(); } catch (e) { /* gone */ }
      const t = setTimeout(() => child.kill('SIGKILL'), 15000);
      const r = await exited; clearTimeout(t); fs.closeSync(errOut); return r;
    },
    exited,
  };
}

// ---- one run ----------------------------------------------------------------

async function runSide(side, round) {
  const rec = { side, round, viewer: [], sender: [], bwe: [], bitrates: [] };
  const state = { mbit: PHASES[0].mbit };
  await setRate(PHASES[0].mbit);
  // An empty queue before the start.
  for (let i = 0; i < 50; i++) { if ((await qdiscStats()).backlog === 0) break; await sleep(100); }

  const viewerBrowser = await launchIn(NS_V);
  let senderBrowser = null, host = null, senderPage = null;
  let t0 = null;
  const viewerEvents = [];
  const toSender = { candidate: () => {} };
  const viewer = await viewerPage(viewerBrowser, m => {
    if (m.type === 'candidate') toSender.candidate(m.init);
    else if (m.type === 'stats') { rec.viewer.push({ t: now(), ...m }); viewerEvents.push(m); }
  });
  try {
    if (side === 'host') {
      host = startHost(m => {
        if (m.type === 'answer') viewer.evaluate(s => window.answer(s), m.sdp).catch(e => log('answer:', e.message));
        else if (m.type === 'candidate') viewer.evaluate(i => window.candidate(i), m.init).catch(() => {});
        else if (m.type === 'bitrate') rec.bitrates.push({ t: now(), target: m.target_kbps, peak: m.peak_kbps });
        else if (m.type === 'bwe') rec.bwe.push({ t: now(), ...m });
        else if (m.type === 'encoder') rec.encoder = m.name;
      }, path.join(OUT, `host-r${round}.log`));
      toSender.candidate = init => host.send({ cmd: 'candidate', init });
      const offer = await viewer.evaluate(() => window.start());
      host.send({ cmd: 'offer', sdp: offer });
    } else {
      senderBrowser = await launchIn(NS_S);
      senderPage = await anchorSenderPage(senderBrowser, m => {
        if (m.type === 'candidate') viewer.evaluate(i => window.candidate(i), m.init).catch(() => {});
        else if (m.type === 'sender') rec.sender.push({ t: now(), ...m });
      }, { ...SIDES[side], fps: FPS, maxBitrate: CEILING_KBPS * 1000 });
      toSender.candidate = init => senderPage.evaluate(i => window.candidate(i), init).catch(() => {});
      const offer = await viewer.evaluate(() => window.start());
      const answer = await senderPage.evaluate(s => window.answerOffer(s), offer);
      await viewer.evaluate(s => window.answer(s), answer);
    }
    // The run starts with the first decoded frame.
    const sampler = startSampler(state);
    const deadline = now() + 90;
    while (now() < deadline) {
      const last = rec.viewer[rec.viewer.length - 1];
      if (last && last.video && last.video.frames > 0) { t0 = last.t; break; }
      await sleep(100);
    }
    if (t0 === null) throw new Error(`${side}: no frame decoded within 90 s`);
    log(`${side} round ${round}: first frame; phases ${PHASES.map(p => p.secs + 's@' + p.mbit).join(' ')}`);
    let at = t0;
    for (let i = 0; i < PHASES.length; i++) {
      if (i > 0) { state.mbit = PHASES[i].mbit; await setRate(PHASES[i].mbit); }
      rec[`step${i}`] = now();
      at += PHASES[i].secs;
      await sleep(Math.max(0, at - now()) * 1000);
    }
    rec.end = now();
    await sampler.stop();
    rec.samples = sampler.samples;
    rec.t0 = t0;
  } finally {
    if (host) rec.hostExit = await host.stop();
    if (senderBrowser) await senderBrowser.close().catch(() => {});
    await viewerBrowser.close().catch(() => {});
  }
  return rec;
}

// ---- figures ----------------------------------------------------------------

const pct = (v, p) => {
  if (!v.length) return null;
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.round(p * (s.length - 1)))];
};

// The sample nearest before time t (binary search over sorted times).
function at(samples, t) {
  let lo = 0, hi = samples.length - 1;
  if (hi < 0 || samples[0].t > t) return null;
  while (lo < hi) { const mid = (lo + hi + 1) >> 1; if (samples[mid].t <= t) lo = mid; else hi = mid - 1; }
  return samples[lo];
}

// What the sender put on the link up to a sample: carried + queued + dropped
// (drops are counted in packets; each is taken at the mean size carried).
const offered = s => s.bytes + s.backlog + s.drops * (s.packets ? s.bytes / s.packets : 1200);

function figures(rec) {
  const S = rec.samples;
  const rate = (s, fn) => {
    const p = at(S, s.t - RATE_WINDOW_S);
    if (!p || s.t - p.t < 0.5 * RATE_WINDOW_S) return null;
    return (fn(s) - fn(p)) * 8 / (s.t - p.t) / 1e6;
  };
  const phases = [];
  rec.series = [];
  let start = rec.t0;
  for (let i = 0; i < PHASES.length; i++) {
    const C = PHASES[i].mbit;
    const begin = i === 0 ? rec.t0 : rec[`step${i}`];
    const end = i + 1 < PHASES.length ? rec[`step${i + 1}`] : rec.end;
    const inPhase = S.filter(s => s.t >= begin && s.t <= end);
    const series = inPhase.map(s => ({ t: s.t - begin, offered: rate(s, offered), carried: rate(s, x => x.bytes),
                                       qdelay: s.backlog * 8 / (s.mbit * 1e6) * 1000 }));
    // Settled: the earliest time from which the offered rate stays in the band to the phase's end (held >= HOLD_S).
    let settle = null, firstIn = null;
    for (let k = series.length - 1; k >= 0; k--) {
      const r = series[k].offered;
      if (r === null || Math.abs(r - C) > BAND * C) break;
      settle = series[k].t;
    }
    if (settle !== null && (end - begin) - settle < HOLD_S) settle = null;
    for (const x of series) if (x.offered !== null && Math.abs(x.offered - C) <= BAND * C) { firstIn = x.t; break; }
    const rated = series.filter(x => x.offered !== null);
    const inBand = rated.length ? rated.filter(x => Math.abs(x.offered - C) <= BAND * C).length / rated.length : null;
    for (const x of series) rec.series.push({ C, ...x, t: x.t + begin - rec.t0 });
    const late = series.filter(x => x.t >= GRACE_S && x.offered !== null).map(x => x.offered);
    const peak = late.length ? Math.max(...late) : null;
    const a = at(S, begin), b = at(S, end);
    const carriedMbit = a && b ? (b.bytes - a.bytes) * 8 / (b.t - a.t) / 1e6 : null;
    const offeredMbit = a && b ? (offered(b) - offered(a)) * 8 / (b.t - a.t) / 1e6 : null;
    const drops = a && b ? b.drops - a.drops : null;
    const pkts = a && b ? b.packets - a.packets : null;
    const va = at(rec.viewer, begin), vb = at(rec.viewer, end);
    const fps = va && vb && va.video && vb.video ? (vb.video.frames - va.video.frames) / (vb.t - va.t) : null;
    const goodput = va && vb && va.video && vb.video ? (vb.video.bytes - va.video.bytes) * 8 / (vb.t - va.t) / 1e6 : null;
    const q = series.map(x => x.qdelay);
    // The longest stretch in which the sender put more on the link than it carries.
    let over = 0, overStart = null;
    for (const x of series) {
      if (x.offered !== null && x.offered > (1 + OVER_MARGIN) * C) {
        if (overStart === null) overStart = x.t;
        over = Math.max(over, x.t - overStart);
      } else overStart = null;
    }
    // The sender's own idea of the rate at the phase's end: the host's
    // commanded target, the anchor's encoder target.
    let senderTarget = null;
    if (rec.side === 'host') { const x = at(rec.bitrates, end); senderTarget = x ? x.target / 1000 : null; }
    else { const x = at(rec.sender, end); senderTarget = x && x.out ? x.out.target / 1e6 : null; }
    phases.push({ capacity: C, secs: +(end - begin).toFixed(1), settle_s: settle, first_in_band_s: firstIn, in_band: inBand,
                  utilisation: carriedMbit !== null ? carriedMbit / C : null, offered_mbit: offeredMbit,
                  overshoot: peak !== null ? Math.max(0, peak / C - 1) : null,
                  qdelay_p50_ms: pct(q, 0.5), qdelay_p95_ms: pct(q, 0.95), loss: pkts + drops ? drops / (pkts + drops) : 0,
                  fps, goodput_mbit: goodput, sender_target_mbit_at_end: senderTarget, over_link_s: over });
    start = end;
  }
  const all = S.filter(s => s.t >= rec.t0 && s.t <= rec.end).map(s => s.backlog * 8 / (s.mbit * 1e6) * 1000);
  const v = rec.viewer.filter(x => x.video);
  const last = v[v.length - 1];
  const vs = at(rec.viewer, rec.t0), ve = at(rec.viewer, rec.end);
  const runFps = vs && ve && vs.video && ve.video ? (ve.video.frames - vs.video.frames) / (ve.t - vs.t) : null;
  // How much of the run Chromium's sender said it was held back by CPU (anchor only).
  const limited = rec.sender.filter(x => x.out && x.t >= rec.t0);
  const cpuLimited = limited.length ? limited.filter(x => x.out.limit === 'cpu').length / limited.length : null;
  return {
    side: rec.side, round: rec.round, encoder: rec.side === 'host' ? rec.encoder : (rec.sender.at(-1)?.out?.encoder || null),
    cpu_limited_share: cpuLimited,
    codec: last?.video?.mime, frame: last ? `${last.video.width}x${last.video.height}` : null,
    first_bitrate_kbps: rec.bitrates[0]?.target ?? null,
    qdelay_p95_ms: pct(all, 0.95), qdelay_p50_ms: pct(all, 0.5), fps: runFps,
    over_link_s: Math.max(...phases.map(ph => ph.over_link_s)), phases,
  };
}

// ---- main -------------------------------------------------------------------

const fmt = (x, d = 2) => (x === null || x === undefined || Number.isNaN(x) ? '-' : Number(x).toFixed(d));
const median = v => {
  const s = [...v].sort((a, b) => a - b), m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const spread = (v, d = 2) => {
  const w = v.filter(x => x !== null && x !== undefined && Number.isFinite(x));
  if (!w.length) return `- (${v.length} runs)`;
  const s = `${fmt(median(w), d)} [${fmt(Math.min(...w), d)}-${fmt(Math.max(...w), d)}]`;
  return w.length < v.length ? `${s} (${v.length - w.length} of ${v.length} n/a)` : s;
};

(async () => {
  const started = new Date();
  const results = [];
  for (let r = 1; r <= ROUNDS; r++) {
    const order = r % 2 ? SIDE_NAMES : [...SIDE_NAMES].reverse();
    for (const side of order.filter(s => !RUN_SIDES.length || RUN_SIDES.includes(s))) {
      log(`round ${r}: ${side}`);
      const rec = await runSide(side, r);
      fs.writeFileSync(path.join(OUT, `${side}-r${r}.json`), JSON.stringify(rec));
      const f = figures(rec);
      results.push(f);
      // A per-sample trace: offered and carried 1 s rates, queueing delay, and the sender's target then.
      const target = t => (side === 'host' ? (at(rec.bitrates, t)?.target ?? 0) / 1000 : (at(rec.sender, t)?.out?.target ?? 0) / 1e6);
      fs.writeFileSync(path.join(OUT, `${side}-r${r}.csv`), 't_s,capacity_mbit,offered_mbit,carried_mbit,qdelay_ms,sender_target_mbit\n' +
        rec.series.map(x => [x.t.toFixed(2), x.C, fmt(x.offered, 3), fmt(x.carried, 3), fmt(x.qdelay, 1),
                             fmt(target(x.t + rec.t0), 3)].join(',')).join('\n') + '\n');
      console.log(JSON.stringify(f));
    }
  }
  fs.writeFileSync(path.join(OUT, 'figures.json'), JSON.stringify(results, null, 1));

  // Tables: per side, median [min-max] over rounds; ratios host/anchor per round.
  const lines = [];
  const p = s => lines.push(s);
  p(`\nshaped link: ${PHASES.map(x => x.secs + ' s at ' + x.mbit + ' Mbit/s').join(', then ')}; ` +
    `delay ${env.SHAPED_DELAY_MS} ms; queue ${QUEUE_MS} ms; ${ROUNDS} rounds; ` +
    `${started.toISOString()} to ${new Date().toISOString()}`);
  const bySide = s => results.filter(x => x.side === s);
  const metrics = [
    ['settle s (stays within 15 %)', ph => ph.settle_s, 1],
    ['first within 15 % s', ph => ph.first_in_band_s, 1],
    ['share of the phase within 15 %', ph => ph.in_band, 2],
    ['utilisation', ph => ph.utilisation, 2],
    ['overshoot (from 2 s)', ph => ph.overshoot, 2],
    ['queueing delay p95 ms', ph => ph.qdelay_p95_ms, 0],
    ['frames/s received', ph => ph.fps, 1],
    ['loss at the queue', ph => ph.loss, 3],
    ['sender target at end Mbit/s', ph => ph.sender_target_mbit_at_end, 2],
  ];
  const value = (side, r, get) => { const x = results.find(y => y.side === side && y.round === r); return x ? get(x) : null; };
  // host/anchor per round, then median [min-max].
  const ratioTo = (anchor, get) => {
    const v = [];
    for (let r = 1; r <= ROUNDS; r++) {
      const h = value('host', r, get), a = value(anchor, r, get);
      v.push(h !== null && a !== null && a !== 0 ? h / a : null);
    }
    return spread(v, 2);
  };
  const row = (label, name, get, d) =>
    p(`| ${label} | ${name} | ${SIDE_NAMES.map(s => spread(bySide(s).map(get), d)).join(' | ')} | ` +
      `${ratioTo('anchor', get)} | ${ratioTo('anchor720', get)} |`);
  p('\n| phase | figure | host | anchor 1080p | anchor 720p | host/1080p | host/720p |');
  p('|---|---|---|---|---|---|---|');
  for (let i = 0; i < PHASES.length; i++) {
    const label = `${i === 0 ? 'start' : PHASES[i - 1].mbit + '→' + PHASES[i].mbit}, ${PHASES[i].secs} s at ${PHASES[i].mbit}`;
    for (const [name, get, d] of [...metrics, ['longest over the link s', ph => ph.over_link_s, 1]]) {
      row(label, name, x => get(x.phases[i]), d);
    }
  }
  row('whole run', 'queueing delay p95 ms', x => x.qdelay_p95_ms, 0);
  row('whole run', 'frames/s received', x => x.fps, 1);
  row('whole run', 'longest over the link s', x => x.over_link_s, 1);

  // The aims, for the host: each round, and the verdict.
  const hosts = bySide('host');
  const every = (get, ok) => hosts.length > 0 && hosts.every(x => get(x) !== null && ok(get(x)));
  const list = get => hosts.map(x => fmt(get(x), 2)).join(', ');
  const med = (side, get) => { const w = bySide(side).map(get).filter(v => v !== null && Number.isFinite(v)); return w.length ? median(w) : null; };
  const betterQ = Math.min(...['anchor', 'anchor720'].map(s => med(s, x => x.qdelay_p95_ms) ?? Infinity));
  const anchorFps = Math.max(...['anchor', 'anchor720'].map(s => med(s, x => x.fps) ?? 0));
  const aims = [
    ['start utilisation >= 0.7', x => x.phases[0].utilisation, v => v >= 0.7],
    ['start loss at the queue < 0.02', x => x.phases[0].loss, v => v < 0.02],
    ['start queueing delay p95 <= 100 ms', x => x.phases[0].qdelay_p95_ms, v => v <= 100],
    ['8→2 first within 15 % <= 2 s', x => x.phases[1]?.first_in_band_s ?? null, v => v <= 2],
    ['8→2 overshoot <= 0.20', x => x.phases[1]?.overshoot ?? null, v => v <= 0.2],
    [`whole run queueing delay p95 <= the better anchor's median (${fmt(betterQ, 0)} ms)`, x => x.qdelay_p95_ms, v => v <= betterQ],
    [`whole run frames/s >= the anchors' (best median ${fmt(anchorFps, 1)})`, x => x.fps, v => v >= anchorFps],
    ['never over the link for more than 1 s', x => x.over_link_s, v => v <= 1],
  ];
  p('\n| aim (host) | per round | met |');
  p('|---|---|---|');
  for (const [name, get, ok] of aims) p(`| ${name} | ${list(get)} | ${every(get, ok) ? 'yes' : 'no'} |`);
  p(`| 2→8 first within 15 % s (reported) | ${list(x => x.phases[2]?.first_in_band_s ?? null)} | - |`);
  p(`\nhost encoder ${bySide('host')[0]?.encoder}, first bitrate command ${bySide('host')[0]?.first_bitrate_kbps} kbit/s ` +
    `(ceiling ${CEILING_KBPS}); anchor senders held back by CPU (their qualityLimitationReason) for ` +
    `${spread(bySide('anchor').map(x => x.cpu_limited_share), 2)} (1080p) and ` +
    `${spread(bySide('anchor720').map(x => x.cpu_limited_share), 2)} (720p) of the run; received ` +
    `${[...new Set(results.map(x => x.side + ' ' + x.codec + ' ' + x.frame))].join(', ')}`);
  console.log(lines.join('\n'));
  fs.writeFileSync(path.join(OUT, 'summary.md'), lines.join('\n') + '\n');
})().catch(e => { console.error(e); process.exit(1); });
