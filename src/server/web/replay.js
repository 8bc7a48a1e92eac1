// Decides how the impact clip is loaded, repeated and put away. It touches nothing but
// the media node it is given (src, currentTime, playbackRate, defaultPlaybackRate,
// hidden, play, pause), so any object with those members can stand in for a <video>.

// A browser reports src as an absolute address while the View gives "/clip/…", so the
// two are compared after resolving the new one against the current one.
function sameSource(current, url) {
  if (!current) return false;
  if (current === url) return true;
  try {
    return new URL(url, current).href === current;
  } catch {
    return false;
  }
}

export class ReplayController {
  constructor(video, cfg) {
    this.video = video;
    this.cfg = cfg;
    this.seq = null;
    this.count = 0;
  }

  // Both rates: loading a new source resets playbackRate to defaultPlaybackRate.
  setRate() {
    this.video.defaultPlaybackRate = this.cfg.speed;
    this.video.playbackRate = this.cfg.speed;
  }

  load(url, seq, live) {
    // Every View repeats the current clipSeq; only a new number may touch the clip.
    if (seq === this.seq) return;
    this.seq = seq;
    this.count = 0;
    const v = this.video;
    if (!url) {
      v.pause();
      v.hidden = true;
      return;
    }
    // Setting src again would reload the clip even when only a replay was asked for.
    if (!sameSource(v.src, url)) v.src = url;
    v.hidden = false;
    this.setRate();
    v.currentTime = 0;
    if (live) this.play();
    else v.pause(); // a clip from history stands on its first frame
  }

  onEnded() {
    this.count += 1;
    const { replays, after } = this.cfg;
    const v = this.video;
    if (replays === 0 || this.count < replays) {
      v.currentTime = 0;
      this.play();
    } else if (after === 'hide') {
      v.hidden = true;
    } else {
      v.pause();
    }
  }

  setConfig(cfg) {
    this.cfg = cfg;
    this.setRate();
  }

  // A browser may refuse to start media (autoplay policy); the clip then stays loaded.
  play() {
    let started;
    try {
      started = this.video.play();
    } catch {
      return;
    }
    if (started && typeof started.catch === 'function') started.catch(() => {});
  }
}
