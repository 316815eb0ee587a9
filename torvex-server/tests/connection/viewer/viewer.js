// A WebRTC viewer in headless Chromium (playwright-core) or headless Firefox
// (puppeteer-core over WebDriver BiDi; `node viewer.js firefox`), driven over
// JSON lines: commands on stdin, events on stdout (nothing else writes to
// stdout).
//
// Commands: {cmd:"start", iceServers, iceTransportPolicy, channels:[labels]}
//           {cmd:"answer", sdp} {cmd:"candidate", init} {cmd:"send", label, text|base64}
//           {cmd:"stats"} {cmd:"close"} {cmd:"quit"}
// Events:   {type:"browser", pid, engine} {type:"offer", sdp} {type:"candidate", init}
//           {type:"dc-open", label, id} {type:"dc-message", label, base64, text}
//           {type:"state", ice, pc} {type:"stats", ...} {type:"first-frame", ms}
//           {type:"log", text} {type:"error", text} {type:"closed"} (after "close")
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');

const out = obj => process.stdout.write(JSON.stringify(obj) + '\n');
const engine = process.argv[2] || 'chromium';

async function openChromium() {
  const { chromium } = require('playwright-core');
  const server = await chromium.launchServer({
    executablePath: process.env.TORVEX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
           '--autoplay-policy=no-user-gesture-required', '--disable-gpu'],
  });
  const browser = await chromium.connect(server.wsEndpoint());
  const page = await browser.newPage();
  return { page, pid: server.process().pid,
           close: async () => { await browser.close().catch(() => {}); await server.close().catch(() => {}); } };
}

// The Debian binary with a profile of its own that goes when the viewer does.
// Everything it would fetch by itself goes to a closed loopback port, and ICE
// gathers on one interface: loopback, or the one TORVEX_FIREFOX_ICE_INTERFACE
// names (a test's own network namespace).
async function openFirefox() {
  const puppeteer = require('puppeteer-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'torvex-firefox-'));
  const removeProfile = () => fs.rmSync(profile, { recursive: true, force: true });
  process.on('exit', removeProfile);
  const deadProxy = { host: '127.0.0.1', port: 9 };
  const browser = await puppeteer.launch({
    browser: 'firefox',
    protocol: 'webDriverBiDi',
    executablePath: process.env.TORVEX_FIREFOX || '/usr/bin/firefox-esr',
    headless: true,
    userDataDir: profile,
    extraPrefsFirefox: {
      'media.peerconnection.ice.loopback': true,
      'media.peerconnection.ice.obfuscate_host_addresses': false,
      'media.peerconnection.ice.force_interface': process.env.TORVEX_FIREFOX_ICE_INTERFACE || 'lo',
      'media.peerconnection.ice.default_address_only': false,
      'media.autoplay.default': 0,
      'media.autoplay.blocking_policy': 0,
      'network.proxy.type': 1,
      'network.proxy.http': deadProxy.host, 'network.proxy.http_port': deadProxy.port,
      'network.proxy.ssl': deadProxy.host, 'network.proxy.ssl_port': deadProxy.port,
      'network.proxy.no_proxies_on': '',
      'network.captive-portal-service.enabled': false,
      'network.connectivity-service.enabled': false,
      'network.dns.disablePrefetch': true,
      'network.trr.mode': 5,
      'services.settings.server': 'http://127.0.0.1:9/',
      'toolkit.telemetry.enabled': false,
      'toolkit.telemetry.server': 'http://127.0.0.1:9/',
    },
  });
  const page = await browser.newPage();
  return { page, pid: browser.process().pid,
           close: async () => { await browser.close().catch(() => {}); removeProfile(); } };
}

(async () => {
  const { page, pid, close } = engine === 'firefox' ? await openFirefox() : await openChromium();
  out({ type: 'browser', pid, engine });
  page.on('pageerror', e => out({ type: 'error', text: String(e) }));
  await page.exposeFunction('emit', m => out(m));
  await page.setContent('<video id=v autoplay muted playsinline></video>');
  await page.evaluate(() => {
    window.start = async (opts) => {
      const T0 = performance.now();
      const pc = window.pc = new RTCPeerConnection({
        iceServers: opts.iceServers || [], iceTransportPolicy: opts.iceTransportPolicy || 'all' });
      pc.addTransceiver('video', { direction: 'recvonly' });
      pc.addTransceiver('audio', { direction: 'recvonly' });
      window.channels = {};
      const hook = (dc, mine) => {
        window.channels[dc.label + (mine ? '' : '')] = dc;
        dc.binaryType = 'arraybuffer';
        const opened = () => emit({ type: 'dc-open', label: dc.label, id: dc.id, mine, ordered: dc.ordered,
                                    maxRetransmits: dc.maxRetransmits, protocol: dc.protocol });
        if (dc.readyState === 'open') opened(); else dc.onopen = opened;
        dc.onmessage = e => {
          if (typeof e.data === 'string') emit({ type: 'dc-message', label: dc.label, text: e.data });
          else {
            const b = new Uint8Array(e.data); let s = '';
            for (let i = 0; i < b.length; i++) s += String.fromCharCode(b[i]);
            emit({ type: 'dc-message', label: dc.label, base64: btoa(s) });
          }
        };
        dc.onclose = () => emit({ type: 'dc-close', label: dc.label });
      };
      for (const l of opts.channels || []) hook(pc.createDataChannel(l), true);
      pc.ondatachannel = e => hook(e.channel, false);
      window.painted = 0;
      pc.ontrack = e => {
        if (e.track.kind !== 'video') return;
        const v = document.getElementById('v');
        v.srcObject = new MediaStream([e.track]);
        // Frames the element actually presents, not just the ones decoded.
        const onFrame = () => { window.painted++; v.requestVideoFrameCallback(onFrame); };
        v.requestVideoFrameCallback(onFrame);
      };
      const state = () => emit({ type: 'state', ice: pc.iceConnectionState, pc: pc.connectionState });
      pc.oniceconnectionstatechange = state;
      pc.onconnectionstatechange = state;
      pc.onicecandidate = e => emit({ type: 'candidate', init: e.candidate ? e.candidate.toJSON() : null });
      window.remoteSet = false; window.pending = []; window.firstFrame = false;
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      window.T0 = performance.now();
      emit({ type: 'offer', sdp: pc.localDescription.sdp });
      const poll = setInterval(async () => {
        const st = await pc.getStats();
        st.forEach(r => {
          if (r.type === 'inbound-rtp' && r.kind === 'video' && r.framesDecoded > 0 && !window.firstFrame) {
            window.firstFrame = true;
            emit({ type: 'first-frame', ms: performance.now() - window.T0 });
          }
        });
        if (window.firstFrame) clearInterval(poll);
      }, 10);
    };
    window.answer = async sdp => {
      await pc.setRemoteDescription({ type: 'answer', sdp });
      window.remoteSet = true;
      for (const c of window.pending.splice(0)) await pc.addIceCandidate(c);
    };
    window.candidate = async init => {
      if (!init) return;
      if (window.remoteSet) await pc.addIceCandidate(init); else window.pending.push(init);
    };
    window.stats = async () => {
      const st = await pc.getStats(); const vv = document.getElementById('v'); const res = { type: 'stats', video: null, audio: null, pairs: [], local: [], remote: [], element: { readyState: vv.readyState, currentTime: vv.currentTime, painted: window.painted || 0, videoWidth: vv.videoWidth } };
      const byId = {}; st.forEach(r => byId[r.id] = r);
      st.forEach(r => {
        if (r.type === 'inbound-rtp') {
          res[r.kind] = { framesDecoded: r.framesDecoded, frameWidth: r.frameWidth, frameHeight: r.frameHeight,
                          packetsReceived: r.packetsReceived, freezeCount: r.freezeCount, pliCount: r.pliCount,
                          keyFramesDecoded: r.keyFramesDecoded, bytesReceived: r.bytesReceived,
                          framesDropped: r.framesDropped, framesReceived: r.framesReceived,
                          nackCount: r.nackCount, firCount: r.firCount, packetsLost: r.packetsLost,
                          jitterBufferDelay: r.jitterBufferDelay, jitterBufferTargetDelay: r.jitterBufferTargetDelay,
                          jitterBufferEmittedCount: r.jitterBufferEmittedCount,
                          decoderImplementation: r.decoderImplementation, totalFreezesDuration: r.totalFreezesDuration,
                          codec: byId[r.codecId] ? byId[r.codecId].mimeType : null };
        }
        if (r.type === 'candidate-pair' && r.state === 'succeeded' && r.nominated) {
          const l = byId[r.localCandidateId], rc = byId[r.remoteCandidateId];
          res.pairs.push({ local: l.address + ':' + l.port + ' ' + l.candidateType,
                           remote: rc.address + ':' + rc.port + ' ' + rc.candidateType });
        }
        if (r.type === 'remote-candidate') res.remote.push(r.address + ':' + r.port + ' ' + r.candidateType);
        if (r.type === 'local-candidate') res.local.push(r.address + ':' + r.port + ' ' + r.candidateType);
      });
      emit(res);
    };
    window.send = (label, text, base64) => {
      const dc = window.channels[label];
      if (!dc || dc.readyState !== 'open') { emit({ type: 'error', text: 'channel ' + label + ' not open' }); return; }
      if (text !== undefined) dc.send(text);
      else { const s = atob(base64); const b = new Uint8Array(s.length); for (let i = 0; i < s.length; i++) b[i] = s.charCodeAt(i); dc.send(b); }
    };
  });
  const rl = readline.createInterface({ input: process.stdin });
  for await (const line of rl) {
    let m; try { m = JSON.parse(line); } catch (e) { out({ type: 'error', text: 'bad command' }); continue; }
    try {
      if (m.cmd === 'start') await page.evaluate(o => window.start(o), m);
      else if (m.cmd === 'answer') await page.evaluate(s => window.answer(s), m.sdp);
      else if (m.cmd === 'candidate') await page.evaluate(i => window.candidate(i), m.init);
      else if (m.cmd === 'stats') await page.evaluate(() => window.stats());
      else if (m.cmd === 'send') await page.evaluate(a => window.send(a.label, a.text, a.base64), m);
      else if (m.cmd === 'close') { await page.evaluate(() => window.pc.close()); out({ type: 'closed' }); }
      else if (m.cmd === 'quit') break;
    } catch (e) { out({ type: 'error', text: String(e) }); }
  }
  await close();
  process.exit(0);
})().catch(e => { out({ type: 'error', text: String(e) }); process.exit(1); });
