import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  UNIT_PRESETS, follow, getPath, presetOf, settingsMayDiffer, shownUnit, unitsOf, withEdits,
} from '../../../src/server/web/settings.js';

// A small settings document of the program's shape.
function settings() {
  return {
    korvane: 'korvane.local', speed: 1, misreadTag: true,
    look: { valueSize: 45, valueColor: '#ffffff' },
    metrics: {
      carry: { on: true, label: '', decimals: -1, style: {} },
      total: { on: true, label: '', decimals: -1, style: { valueColor: '#ff0000' } },
    },
  };
}

describe('withEdits', () => {
  // Each case: the program's copy changed by `server`, this dock's copy changed by `local`,
  // the paths edited here, and what the save sends.
  const cases = [
    ['nothing edited here sends the program\'s copy', (s) => { s.speed = 2; }, (l) => { l.misreadTag = false; }, [],
      (w) => { w.speed = 2; }],
    ['an edited value goes over the program\'s, the others stay the program\'s', (s) => { s.speed = 2; },
      (l) => { l.misreadTag = false; }, [['misreadTag']], (w) => { w.speed = 2; w.misreadTag = false; }],
    ['one field of a look', (s) => { s.look.valueSize = 60; }, (l) => { l.look.valueColor = '#000000'; l.look.valueSize = 10; },
      [['look', 'valueColor']], (w) => { w.look = { valueSize: 60, valueColor: '#000000' }; }],
    ['a field removed here (inherited again) is removed', (s) => { s.metrics.total.label = 'T'; },
      (l) => { delete l.metrics.total.style.valueColor; }, [['metrics', 'total', 'style', 'valueColor']],
      (w) => { w.metrics.total.label = 'T'; w.metrics.total.style = {}; }],
    ['a look reset here replaces the program\'s whole look', (s) => { s.metrics.total.style.bgColor = '#111111'; },
      (l) => { l.metrics.total.style = {}; }, [['metrics', 'total', 'style']], (w) => { w.metrics.total.style = {}; }],
    ['a field under a missing object makes the object', (s) => { delete s.metrics.carry; },
      (l) => { l.metrics.carry.label = 'C'; }, [['metrics', 'carry', 'label']], (w) => { w.metrics.carry = { label: 'C' }; }],
  ];
  for (const [name, onServer, onLocal, paths, want] of cases) {
    test(name, () => {
      const server = settings();
      onServer(server);
      const local = settings();
      onLocal(local);
      const serverBefore = structuredClone(server);
      const localBefore = structuredClone(local);
      const expected = settings();
      want(expected);
      const sent = withEdits(server, local, paths);
      assert.deepEqual(sent, expected);
      assert.deepEqual([server, local], [serverBefore, localBefore], 'neither copy changes');
      // Nothing of the result is shared with either copy.
      sent.look.valueSize = -1;
      sent.metrics.total.style.x = 1;
      assert.deepEqual([server, local], [serverBefore, localBefore]);
    });
  }
});

describe('follow', () => {
  test('takes the program\'s values in place, except the paths kept', () => {
    const local = settings();
    const look = local.look;
    const totalStyle = local.metrics.total.style;
    local.look.valueSize = 50; // edited here
    const server = settings();
    server.speed = 2;
    server.look.valueColor = '#123456';
    server.look.valueSize = 30;
    delete server.metrics.total.style.valueColor;
    server.metrics.total.style.bgColor = '#222222';
    server.metrics.carry.decimals = 3; // kept: being typed in
    assert.equal(follow(local, server, [['look', 'valueSize'], ['metrics', 'carry', 'decimals']]), true);
    const want = structuredClone(server);
    want.look.valueSize = 50;
    want.metrics.carry.decimals = -1;
    assert.deepEqual(local, want);
    assert.equal(local.look, look, 'the controls\' objects stay the same objects');
    assert.equal(local.metrics.total.style, totalStyle);
    assert.equal(follow(local, server, [['look', 'valueSize'], ['metrics', 'carry', 'decimals']]), false, 'nothing more to take');
    assert.equal(follow(local, server, []), true);
    assert.deepEqual(local, server);
  });

  test('a new object and a value that is no object replace what was there', () => {
    const local = settings();
    const server = settings();
    server.metrics.extra = { on: false, style: { align: 'left' } };
    server.look = 'broken';
    assert.equal(follow(local, server, []), true);
    assert.deepEqual(local, server);
    server.metrics.extra.style.align = 'right';
    assert.equal(local.metrics.extra.style.align, 'left', 'nothing is shared with the program\'s copy');
  });
});

test('getPath', () => {
  const s = settings();
  assert.equal(getPath(s, ['metrics', 'total', 'style', 'valueColor']), '#ff0000');
  assert.equal(getPath(s, ['metrics', 'nope', 'style']), undefined);
  assert.equal(getPath(s, ['speed', 'x']), undefined);
  assert.equal(getPath(s, ['look', 'constructor']), undefined);
});

describe('settingsMayDiffer', () => {
  const view = () => ({
    live: true, connected: true, clipURL: '/clip/a.mp4', clipSeq: 3, clipStatus: 'ok', korvane: 'k.local',
    shotTime: '10:00:00', source: 'live', misread: false, misreadTag: true,
    metrics: { carry: { key: 'carry', label: 'Carry', value: '150.2', unit: 'yd', side: '', missing: false, on: true, style: { valueSize: 45 } } },
    order: ['carry'], video: { replays: 0, after: 'hold', speed: 1 },
  });
  // Each case: how the next View differs from the one before, and whether to read again.
  const cases = [
    ['the first View after the stream opened', null, true],
    ['the same View again: sent after a save', () => {}, true],
    ['same state, other values: decimals saved', (v) => { v.metrics.carry.value = '150.20'; }, true],
    ['a new shot', (v) => { v.shotTime = '10:00:05'; v.metrics.carry.value = '160.0'; }, false],
    ['a clip that came', (v) => { v.clipSeq = 4; v.clipStatus = 'waiting'; }, false],
    ['the connection', (v) => { v.connected = false; }, false],
    ['a new shot with another speed', (v) => { v.shotTime = '10:00:05'; v.video.speed = 2; }, true],
    ['a new shot with another look', (v) => { v.live = false; v.metrics.carry.style.valueSize = 50; }, true],
    ['a new shot with a metric switched off', (v) => { v.clipSeq = 9; v.metrics.carry.on = false; }, true],
    ['a new shot with another label', (v) => { v.clipSeq = 9; v.metrics.carry.label = 'Air'; }, true],
    ['a new shot in other units', (v) => { v.clipSeq = 9; v.metrics.carry.value = '137.3'; v.metrics.carry.unit = 'm'; }, true],
    ['a new address', (v) => { v.connected = false; v.korvane = '10.0.0.7'; }, true],
    ['the misread tag', (v) => { v.misread = true; v.misreadTag = false; }, true],
  ];
  for (const [name, change, want] of cases) {
    test(name, () => {
      const next = view();
      if (change) change(next);
      assert.equal(settingsMayDiffer(change ? view() : null, next), want);
    });
  }
});

describe('units', () => {
  // Each case: the settings' "units", what each quantity is shown in, and the preset they are.
  const cases = [
    ['none chosen: the launch monitor\'s', undefined, { distance: 'yd', height: 'ft', speed: 'mph' }, 0],
    ['metric with km/h', { distance: 'm', height: 'm', speed: 'km/h' }, { distance: 'm', height: 'm', speed: 'km/h' }, 1],
    ['metric with m/s', { distance: 'm', height: 'm', speed: 'm/s' }, { distance: 'm', height: 'm', speed: 'm/s' }, 2],
    ['a member left out is the launch monitor\'s', { distance: 'm' }, { distance: 'm', height: 'ft', speed: 'mph' }, -1],
    ['one not known here is too', { distance: 'furlong', speed: 'km/h' }, { distance: 'yd', height: 'ft', speed: 'km/h' }, -1],
    ['the launch monitor\'s written out', { distance: 'yd', height: 'ft', speed: 'mph' }, { distance: 'yd', height: 'ft', speed: 'mph' }, 0],
    ['units that are no object', 'metric', { distance: 'yd', height: 'ft', speed: 'mph' }, 0],
  ];
  for (const [name, units, shown, preset] of cases) {
    test(name, () => {
      const got = unitsOf({ ...settings(), units });
      assert.deepEqual(got, shown);
      assert.equal(presetOf(got), preset);
      if (preset >= 0) assert.deepEqual(UNIT_PRESETS[preset].units, shown);
    });
  }

  test('the unit a metric is shown in', () => {
    const units = { distance: 'm', height: 'ft', speed: 'm/s' };
    assert.deepEqual(['yd', 'ft', 'mph', '\u00b0', 'rpm', 's', ''].map((u) => shownUnit(u, units)),
      ['m', 'ft', 'm/s', '\u00b0', 'rpm', 's', '']);
  });

  test('the presets\' names', () => {
    assert.deepEqual(UNIT_PRESETS.map((p) => p.name),
      ['Launch monitor (yd, ft, mph)', 'Metric (m, km/h)', 'Metric (m, m/s)']);
  });
});
