import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { ReplayController } from '../../../src/server/web/replay.js';

const PAGE = 'http://localhost:8765/video';
const A = '/clip/a.mp4';
const B = '/clip/b.mp4';

// Behaves like a <video> where it matters: src reads back absolute, a new src reloads
// and resets the rate, the element pauses itself at the end, play() returns a promise.
class FakeVideo {
  #src = '';
  loads = 0;
  plays = 0;
  currentTime = 0;
  playbackRate = 1;
  defaultPlaybackRate = 1;
  hidden = true;
  paused = true;
  refuse = false;

  get src() {
    return this.#src;
  }
  set src(url) {
    this.#src = new URL(url, PAGE).href;
    this.loads += 1;
    this.currentTime = 0;
    this.paused = true;
    this.playbackRate = this.defaultPlaybackRate;
  }
  play() {
    this.plays += 1;
    if (this.refuse) return Promise.reject(new Error('NotAllowedError: play() failed'));
    this.paused = false;
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
}

const cfg = (over = {}) => ({ replays: 0, after: 'hold', speed: 1, ...over });

function setup(over) {
  const video = new FakeVideo();
  return { video, ctl: new ReplayController(video, cfg(over)) };
}

// The clip runs to its end: the browser pauses the element, then the page calls onEnded.
function end(video, ctl, at = 4.2) {
  video.currentTime = at;
  video.paused = true;
  ctl.onEnded();
}

const state = (v) => ({ playing: !v.paused, hidden: v.hidden, plays: v.plays, at: v.currentTime });

describe('after the plays run out', () => {
  const cases = [
    { name: 'loop keeps restarting', replays: 0, after: 'hide', ends: 5,
      want: { playing: true, hidden: false, plays: 6, at: 0 } },
    { name: 'twice, first end plays again', replays: 2, after: 'hold', ends: 1,
      want: { playing: true, hidden: false, plays: 2, at: 0 } },
    { name: 'twice then hold on the last frame', replays: 2, after: 'hold', ends: 2,
      want: { playing: false, hidden: false, plays: 2, at: 4.2 } },
    { name: 'once then hide', replays: 1, after: 'hide', ends: 1,
      want: { playing: false, hidden: true, plays: 1, at: 4.2 } },
    { name: 'ten times then hide', replays: 10, after: 'hide', ends: 10,
      want: { playing: false, hidden: true, plays: 10, at: 4.2 } },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const { video, ctl } = setup({ replays: c.replays, after: c.after });
      ctl.load(A, 1, true);
      for (let i = 0; i < c.ends; i++) end(video, ctl);
      assert.deepEqual(state(video), c.want);
    });
  }
});

describe('loading', () => {
  test('creating the controller leaves the media node alone', () => {
    const untouchable = new Proxy({}, {
      get: () => assert.fail('read the node'),
      set: () => assert.fail('changed the node'),
    });
    const ctl = new ReplayController(untouchable, cfg());
    assert.equal(ctl.seq, null);
    assert.equal(ctl.count, 0);
  });

  test('a new clip interrupts the old one and starts a fresh count', () => {
    const { video, ctl } = setup({ replays: 2, after: 'hide' });
    ctl.load(A, 1, true);
    end(video, ctl);
    video.currentTime = 2.5;
    ctl.load(B, 2, true);
    assert.equal(video.src, 'http://localhost:8765/clip/b.mp4');
    assert.deepEqual(state(video), { playing: true, hidden: false, plays: 3, at: 0 });
    end(video, ctl);
    assert.deepEqual(state(video), { playing: true, hidden: false, plays: 4, at: 0 });
    end(video, ctl);
    assert.equal(video.hidden, true);
  });

  test('the same seq again changes nothing', () => {
    const { video, ctl } = setup();
    ctl.load(A, 1, true);
    video.currentTime = 3;
    ctl.load(A, 1, true);
    ctl.load(B, 1, false);
    ctl.load('', 1, true);
    assert.deepEqual(state(video), { playing: true, hidden: false, plays: 1, at: 3 });
    assert.equal(video.loads, 1);
  });

  test('a replay of the same clip restarts it without reloading', () => {
    const { video, ctl } = setup({ replays: 1, after: 'hide' });
    ctl.load(A, 1, true);
    end(video, ctl);
    assert.equal(video.hidden, true);
    ctl.load(A, 2, true);
    assert.equal(video.loads, 1);
    assert.deepEqual(state(video), { playing: true, hidden: false, plays: 2, at: 0 });
    end(video, ctl);
    assert.equal(video.hidden, true, 'the count starts again for the replay');
  });

  test('a clip from history stands still on its first frame', () => {
    const { video, ctl } = setup({ replays: 0 });
    ctl.load(A, 1, false);
    assert.equal(video.src, 'http://localhost:8765/clip/a.mp4');
    assert.deepEqual(state(video), { playing: false, hidden: false, plays: 0, at: 0 });
  });

  test('no clip hides the video, also before the first shot', () => {
    for (const seq of [0, 5]) {
      const { video, ctl } = setup();
      if (seq) ctl.load(A, 1, true);
      ctl.load('', seq, true);
      assert.deepEqual(state(video), { playing: false, hidden: true, plays: seq ? 1 : 0, at: 0 });
    }
  });

  test('a refused play is ignored and the clip stays loaded', async () => {
    const { video, ctl } = setup({ replays: 0 });
    video.refuse = true;
    ctl.load(A, 1, true);
    end(video, ctl);
    video.play = () => {
      video.plays += 1;
      throw new Error('not allowed');
    };
    end(video, ctl);
    // Let a rejected promise surface as an unhandled rejection if it was not caught.
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(state(video), { playing: false, hidden: false, plays: 3, at: 0 });
  });
});

describe('configuration', () => {
  test('speed applies at load and at once on a change, to both rates', () => {
    const { video, ctl } = setup({ speed: 0.5 });
    ctl.load(A, 1, true);
    assert.deepEqual([video.playbackRate, video.defaultPlaybackRate], [0.5, 0.5]);
    ctl.setConfig(cfg({ speed: 2 }));
    assert.deepEqual([video.playbackRate, video.defaultPlaybackRate], [2, 2]);
    assert.equal(video.loads, 1);
    ctl.load(B, 2, true);
    assert.equal(video.playbackRate, 2, 'a new source keeps the chosen speed');
  });

  test('a change of replays or after applies to the clip that is playing', () => {
    const { video, ctl } = setup({ replays: 0 });
    ctl.load(A, 1, true);
    end(video, ctl);
    end(video, ctl);
    ctl.setConfig(cfg({ replays: 2, after: 'hide' }));
    end(video, ctl);
    assert.equal(video.hidden, true);
    ctl.setConfig(cfg({ replays: 0 }));
    assert.equal(video.hidden, true, 'a finished clip stays finished until the next seq');
  });
});
