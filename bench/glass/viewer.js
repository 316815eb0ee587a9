// The glass-to-glass viewer: headless Chromium receiving the host's video,
// reading the time stamp drawn on the X display back from every presented
// frame (requestVideoFrameCallback + canvas). JSON lines: commands on stdin,
// events on stdout.
//
// Commands: {cmd:"start"} {cmd:"answer", sdp} {cmd:"candidate", init} {cmd:"quit"}
// Events:   {type:"offer", sdp} {type:"candidate", init} {type:"samples", t:[ms...], frames, unread}
//           {type:"error", text}
'use strict';
const path = require('path');
const { chromium } = require(path.join(__dirname, '../../torvex-server/tests/connection/viewer/node_modules/playwright-core'));
const readline = require('readline');

const out = obj => process.stdout.write(JSON.stringify(obj) + '\n');

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.TORVEX_CHROMIUM || '/usr/bin/chromium',
    // Headful on its own X display (GLASS_VIEWER_DISPLAY): headless
    // Chromium composites no video, and the captured display must not show
    // the browser.
    headless: false,
    env: { ...process.env, DISPLAY: process.env.GLASS_VIEWER_DISPLAY },
    args: ['--no-sandbox', '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
           '--autoplay-policy=no-user-gesture-required', '--disable-gpu'],
  });
  const page = await browser.newPage();
  page.on('pageerror', e => out({ type: 'error', text: String(e) }));
  await page.exposeFunction('emit', m => out(m));
  await page.setContent('<video id=v autoplay muted playsinline></video><canvas id=c width=1536 height=32></canvas>');
  await page.evaluate(() => {
    window.start = async () => {
      const pc = window.pc = new RTCPeerConnection({ iceServers: [] });
      pc.addTransceiver('video', { direction: 'recvonly' });
      pc.addTransceiver('audio', { direction: 'recvonly' });
      pc.ondatachannel = () => {};
      pc.onicecandidate = e => emit({ type: 'candidate', init: e.candidate ? e.candidate.toJSON() : null });
      const v = document.getElementById('v');
      const ctx = document.getElementById('c').getContext('2d', { willReadFrequently: true });
      let samples = [], frames = 0, unread = 0;
      // The stamp: 48 blocks of 32x32 along the top of the screen, one bit
      // each (white 1), bytes A5, t (4 bytes, most significant first), xor;
      // t in 100 us units of the wall clock, modulo 2^32.
      const read = now => {
        const px = ctx.getImageData(0, 16, 1536, 1).data;
        const b = [0, 0, 0, 0, 0, 0];
        for (let i = 0; i < 48; i++) {
          const o = (i * 32 + 16) * 4;
          const y = 0.299 * px[o] + 0.587 * px[o + 1] + 0.114 * px[o + 2];
          if (y > 125) b[i >> 3] |= 1 << (7 - (i & 7));
        }
        if (b[0] === 0xA5 && ((b[1] ^ b[2] ^ b[3] ^ b[4]) === b[5])) {
          const t = ((b[1] << 24) >>> 0) + (b[2] << 16) + (b[3] << 8) + b[4];
          const shown = Math.floor((performance.timeOrigin + now) * 10) % 4294967296;
          samples.push(((shown - t + 4294967296) % 4294967296) / 10);
        } else unread++;
      };
      window.attach = track => {
        if (window.attached) return;
        window.attached = true;
        v.srcObject = new MediaStream([track]);
        v.play().catch(err => emit({ type: 'error', text: 'play: ' + err }));
        const onFrame = now => {
          frames++;
          ctx.drawImage(v, 0, 0, 1536, 32, 0, 0, 1536, 32);
          read(now);
          v.requestVideoFrameCallback(onFrame);
        };
        v.requestVideoFrameCallback(onFrame);
      };
      pc.ontrack = e => { if (e.track.kind === 'video') window.attach(e.track); };
      setInterval(async () => {
        let decoded = 0;
        let extra = {}; (await pc.getStats()).forEach(r => { if (r.type === 'inbound-rtp' && r.kind === 'video') { decoded = r.framesDecoded; extra = { dropped: r.framesDropped, w: r.frameWidth, fps: r.framesPerSecond, jb: r.jitterBufferDelay, tpd: r.totalProcessingDelay, rs: v.readyState, ct: v.currentTime, tracks: v.srcObject ? v.srcObject.getTracks().map(t => t.kind + ':' + t.readyState + ':' + t.muted) : null }; } });
        emit({ type: 'samples', t: samples, frames, unread, decoded, state: pc.connectionState, extra });
        samples = []; frames = 0; unread = 0;
      }, 1000);
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      emit({ type: 'offer', sdp: pc.localDescription.sdp });
    };
    window.answer = async sdp => {
      await pc.setRemoteDescription({ type: 'answer', sdp });
      // The receiver's track, whether or not the answer raised a track event.
      for (const r of pc.getReceivers()) if (r.track && r.track.kind === 'video') window.attach(r.track);
      for (const c of (window.pending || []).splice(0)) await pc.addIceCandidate(c);
      window.remoteSet = true;
    };
    window.candidate = async init => {
      if (!init) return;
      if (window.remoteSet) await pc.addIceCandidate(init); else (window.pending = window.pending || []).push(init);
    };
  });
  const rl = readline.createInterface({ input: process.stdin });
  for await (const line of rl) {
    let m; try { m = JSON.parse(line); } catch (e) { continue; }
    try {
      if (m.cmd === 'start') await page.evaluate(() => window.start());
      else if (m.cmd === 'answer') await page.evaluate(s => window.answer(s), m.sdp);
      else if (m.cmd === 'candidate') await page.evaluate(i => window.candidate(i), m.init);
      else if (m.cmd === 'quit') break;
    } catch (e) { out({ type: 'error', text: String(e) }); }
  }
  await browser.close().catch(() => {});
  process.exit(0);
})().catch(e => { out({ type: 'error', text: String(e) }); process.exit(1); });
