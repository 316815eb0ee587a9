// The glass-to-glass viewer: headless Chromium receiving the sender's video,
// reading the time stamp drawn on the X display back from every presented
// frame (requestVideoFrameCallback, the stamp's rows copied out of the frame).
// JSON lines: commands on stdin, events on stdout.
//
// Commands: {cmd:"start"} {cmd:"answer", sdp} {cmd:"candidate", init} {cmd:"quit"}
// Events:   {type:"offer", sdp} {type:"candidate", init} {type:"error", text}
//           {type:"samples", f:[[glass, receive, decode, present]...], presented, unread, decoded,
//            received, dropped, lost, nacks, retransmitted, plis, jitter_buffer_s,
//            jitter_buffer_frames, state}, once a second: per presented frame whose stamp
//            was read, in ms, draw -> expected display time, draw -> last packet received, the
//            decoder's processing time, last packet received -> expected display time; the
//            counts since the last report (from getStats but presented and unread).
'use strict';
const path = require('path');
const { chromium } = require(path.join(__dirname, '../../torvex-server/tests/connection/viewer/node_modules/playwright-core'));
const readline = require('readline');

const out = obj => process.stdout.write(JSON.stringify(obj) + '\n');

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.TORVEX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
           '--autoplay-policy=no-user-gesture-required', '--disable-gpu'],
  });
  const page = await browser.newPage();
  page.on('pageerror', e => out({ type: 'error', text: String(e) }));
  await page.exposeFunction('emit', m => out(m));
  // The video is shown small: what is read is the presented frame itself,
  // and a small element keeps the viewer's compositing cost down.
  await page.setContent('<video id=v autoplay muted playsinline style="width:320px;height:180px"></video>');
  await page.evaluate(() => {
    window.start = async () => {
      const pc = window.pc = new RTCPeerConnection({ iceServers: [] });
      pc.addTransceiver('video', { direction: 'recvonly' });
      pc.addTransceiver('audio', { direction: 'recvonly' });
      pc.ondatachannel = () => {};
      pc.onicecandidate = e => emit({ type: 'candidate', init: e.candidate ? e.candidate.toJSON() : null });
      const v = document.getElementById('v');
      let samples = [], presented = 0, unread = 0;
      // The stamp: 48 blocks of 32x32 along the top of the screen, one bit
      // each (white 1), bytes A5, t (4 bytes, most significant first), xor;
      // t in 100 us units of the wall clock, modulo 2^32. It is read from
      // the presented frame's own pixels, a copy of the stamp's rows only:
      // drawing the whole frame on a canvas costs this software-rendering
      // viewer far more than a frame interval (a few frames a second).
      const rect = { x: 0, y: 0, width: 1536, height: 32 };
      const drawn = async frame => {
        const size = frame.allocationSize({ rect });
        const buf = new Uint8Array(size);
        const layout = await frame.copyTo(buf, { rect });
        const rgb = /^(RGB|BGR)/.test(frame.format || '');
        const b = [0, 0, 0, 0, 0, 0];
        for (let i = 0; i < 48; i++) {
          const x = i * 32 + 16;
          let y;
          if (rgb) {
            const o = layout[0].offset + 16 * layout[0].stride + x * 4;
            y = 0.299 * buf[o] + 0.587 * buf[o + 1] + 0.114 * buf[o + 2];
          } else {
            y = buf[layout[0].offset + 16 * layout[0].stride + x];  // luma plane
          }
          if (y > 125) b[i >> 3] |= 1 << (7 - (i & 7));
        }
        if (b[0] !== 0xA5 || ((b[1] ^ b[2] ^ b[3] ^ b[4]) !== b[5])) return null;
        return ((b[1] << 24) >>> 0) + (b[2] << 16) + (b[3] << 8) + b[4];
      };
      // Milliseconds from the stamp t to a time on the page's clock (negative
      // when that time is before t, as Chromium's expected display time of
      // the first frames can be).
      const since = (t, at) => {
        const units = Math.floor((performance.timeOrigin + at) * 10) % 4294967296;
        const d = (units - t + 4294967296) % 4294967296;
        return (d >= 2147483648 ? d - 4294967296 : d) / 10;
      };
      window.attach = track => {
        if (window.attached) return;
        window.attached = true;
        v.srcObject = new MediaStream([track]);
        v.play().catch(err => emit({ type: 'error', text: 'play: ' + err }));
        const onFrame = (now, meta) => {
          presented++;
          v.requestVideoFrameCallback(onFrame);
          let frame;
          try { frame = new VideoFrame(v); } catch (e) { unread++; return; }
          const shown = meta.expectedDisplayTime || now;
          const received = meta.receiveTime;
          const decode = meta.processingDuration !== undefined ? meta.processingDuration * 1000 : null;
          drawn(frame).then(t => {
            if (t === null) unread++;
            else samples.push([since(t, shown), received ? since(t, received) : null, decode,
                               received ? shown - received : null]);
          }, () => { unread++; }).finally(() => frame.close());
        };
        v.requestVideoFrameCallback(onFrame);
      };
      pc.ontrack = e => { if (e.track.kind === 'video') window.attach(e.track); };
      const counters = ['framesDecoded', 'framesReceived', 'framesDropped', 'packetsLost', 'nackCount',
                        'retransmittedPacketsReceived', 'jitterBufferDelay', 'jitterBufferEmittedCount', 'pliCount'];
      let last = {};
      setInterval(async () => {
        const now = {};
        (await pc.getStats()).forEach(r => {
          if (r.type === 'inbound-rtp' && r.kind === 'video') for (const c of counters) now[c] = r[c] || 0;
        });
        const d = c => (now[c] || 0) - (last[c] || 0);
        emit({ type: 'samples', f: samples, presented, unread, decoded: d('framesDecoded'),
               received: d('framesReceived'), dropped: d('framesDropped'), lost: d('packetsLost'),
               nacks: d('nackCount'), retransmitted: d('retransmittedPacketsReceived'), plis: d('pliCount'),
               // seconds summed over the frames the jitter buffer let out
               jitter_buffer_s: d('jitterBufferDelay'), jitter_buffer_frames: d('jitterBufferEmittedCount'),
               state: pc.connectionState });
        last = now;
        samples = []; presented = 0; unread = 0;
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
