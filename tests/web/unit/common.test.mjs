import { test, describe, mock, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { fakeDocument, FakeResizeObserver } from './fake-dom.mjs';

// Loaded in plain Node: no browser global exists at import time.
const MODULE = new URL('../../../src/server/web/common.js', import.meta.url);
const { rgba, fontStack, applyStyle, metricEl, renderMetric, sizeUnit, connect } = await import(MODULE);

const FALLBACK = 'Bahnschrift, "Segoe UI", Arial, sans-serif';

const DEFAULT_LOOK = {
  valueFont: 'Bahnschrift',
  labelFont: 'Bahnschrift',
  valueSize: 45,
  labelSize: 0.4,
  valueColor: '#ffffff',
  labelColor: '#b8c4cc',
  bgColor: '#000000',
  bgOpacity: 0.6,
  showLabel: true,
  showUnit: true,
  align: 'center',
};

describe('rgba', () => {
  const cases = [
    ['#000000', 0.6, 'rgba(0, 0, 0, 0.6)'],
    ['1E90FF', 1, 'rgba(30, 144, 255, 1)'],
    ['#00FF00', 0, 'rgba(0, 255, 0, 0)'],
    ['#aBcDeF', 0.25, 'rgba(171, 205, 239, 0.25)'],
    ['abc', 1, 'transparent'],
    ['#fff', 1, 'transparent'],
    ['#ffffffff', 1, 'transparent'],
    [undefined, 1, 'transparent'],
    [null, 1, 'transparent'],
    ['', 1, 'transparent'],
    ['##000000', 1, 'transparent'],
    [' #000000', 1, 'transparent'],
    ['#000000\n', 1, 'transparent'],
    ['#00000g', 1, 'transparent'],
  ];
  for (const [hex, alpha, want] of cases) {
    test(`${JSON.stringify(hex)} at ${alpha}`, () => assert.equal(rgba(hex, alpha), want));
  }
});

describe('fontStack', () => {
  const cases = [
    ['Bahnschrift', `"Bahnschrift", ${FALLBACK}`],
    ['  Segoe UI  ', `"Segoe UI", ${FALLBACK}`],
    ['Ar"ial', `"Arial", ${FALLBACK}`],
    ['a\\b;c{d}e', `"abcde", ${FALLBACK}`],
    ['x"; } body { color: red', `"x  body  color: red", ${FALLBACK}`],
    ['', FALLBACK],
    [undefined, FALLBACK],
    [' " ; { } \\ ', FALLBACK],
  ];
  for (const [name, want] of cases) {
    test(JSON.stringify(name), () => assert.equal(fontStack(name), want));
  }
});

// The DOM parts run against a small fake document.
describe('metric node', () => {
  beforeEach(() => {
    globalThis.document = fakeDocument;
  });
  afterEach(() => {
    delete globalThis.document;
  });

  const parts = (node) => ({
    box: node.children[0],
    label: node.querySelector('.label'),
    value: node.querySelector('.value'),
    unit: node.querySelector('.unit'),
    side: node.querySelector('.side'),
  });

  test('markup: metric > box > label, line > value, unit, side', () => {
    const node = metricEl();
    assert.equal(node.className, 'metric');
    const [box] = node.children;
    assert.equal(box.className, 'box');
    assert.deepEqual(box.children.map((c) => c.className), ['label', 'line']);
    assert.deepEqual(
      box.children[1].children.map((c) => [c.tagName, c.className]),
      [['SPAN', 'value'], ['SPAN', 'unit'], ['SPAN', 'side']],
    );
  });

  test('applyStyle sets the look as custom properties and markers', () => {
    const node = metricEl();
    applyStyle(node, { ...DEFAULT_LOOK, align: 'right', showLabel: false });
    const got = Object.fromEntries(
      ['--value-font', '--label-font', '--value-size', '--label-size', '--value-color',
        '--label-color', '--bg', '--align'].map((p) => [p, node.style.getPropertyValue(p)]),
    );
    assert.deepEqual(got, {
      '--value-font': `"Bahnschrift", ${FALLBACK}`,
      '--label-font': `"Bahnschrift", ${FALLBACK}`,
      '--value-size': '45',
      '--label-size': '18',
      '--value-color': '#ffffff',
      '--label-color': '#b8c4cc',
      '--bg': 'rgba(0, 0, 0, 0.6)',
      '--align': 'right',
    });
    assert.equal(node.dataset.align, 'right');
    assert.equal(node.classList.contains('no-label'), true);
    assert.equal(node.classList.contains('no-unit'), false);

    // The same look again writes nothing; another is applied whole, markers included.
    assert.equal(applyStyle(node, { ...DEFAULT_LOOK, align: 'right', showLabel: false }), false);
    assert.equal(applyStyle(node, { ...DEFAULT_LOOK, showUnit: false }), true);
    assert.equal(node.classList.contains('no-label'), false);
    assert.equal(node.classList.contains('no-unit'), true);
    assert.equal(node.dataset.align, 'center');
  });

  const metric = (over) => ({
    key: 'carry', label: 'Carry', value: '152.3', unit: 'yd', side: '', missing: false, on: true,
    style: DEFAULT_LOOK, ...over,
  });

  test('renderMetric shows the texts, hidden exactly when off', () => {
    const node = metricEl();
    renderMetric(node, metric({ label: 'Launch <b>', value: '12.4', unit: '°', side: 'L' }));
    const p = parts(node);
    assert.deepEqual([p.label.textContent, p.value.textContent, p.unit.textContent, p.side.textContent],
      ['Launch <b>', '12.4', '°', 'L']);
    assert.equal(p.unit.classList.contains('deg'), true);
    assert.equal(node.hidden, false);
    assert.equal(node.style.getPropertyValue('--label-size'), '18');

    renderMetric(node, metric({ on: false }));
    assert.equal(node.hidden, true);
    assert.equal(p.unit.classList.contains('deg'), false);
    assert.equal(p.side.textContent, '');

    renderMetric(node, metric());
    assert.equal(node.hidden, false);
  });

  test('a missing metric blanks unit and side but keeps the degree marker', () => {
    const node = metricEl();
    renderMetric(node, metric({ value: '-', unit: '°', side: 'R', missing: true }));
    const p = parts(node);
    assert.equal(node.classList.contains('missing'), true);
    assert.deepEqual([p.value.textContent, p.unit.textContent, p.side.textContent], ['-', '', '']);
    assert.equal(p.unit.classList.contains('deg'), true);

    renderMetric(node, metric({ unit: 'mph', side: 'R' }));
    assert.equal(node.classList.contains('missing'), false);
    assert.deepEqual([p.unit.textContent, p.side.textContent], ['mph', 'R']);
  });

  test('without ResizeObserver sizeUnit leaves --u to the style sheet', () => {
    const node = metricEl();
    sizeUnit(node);
    assert.equal(node.style.getPropertyValue('--u'), '');
  });

  test('one shared observer keeps --u at 1 % of the smaller side', async () => {
    globalThis.ResizeObserver = FakeResizeObserver;
    try {
      const fresh = await import(MODULE + '?with-observer');
      assert.equal(FakeResizeObserver.instances.length, 1);
      const [observer] = FakeResizeObserver.instances;
      const a = fresh.metricEl();
      const b = fresh.metricEl();
      observer.resize(a, 360, 640);
      observer.resize(b, 1000, 250);
      assert.equal(a.style.getPropertyValue('--u'), '3.6px');
      assert.equal(b.style.getPropertyValue('--u'), '2.5px');
      assert.equal(FakeResizeObserver.instances.length, 1);
    } finally {
      delete globalThis.ResizeObserver;
    }
  });
});

describe('connect', () => {
  class FakeSocket {
    static all = [];
    constructor(url) {
      this.url = url;
      this.closed = false;
      FakeSocket.all.push(this);
    }
    open() {
      this.onopen?.({});
    }
    send(text) {
      this.onmessage?.({ data: text });
    }
    close() {
      this.closed = true;
      this.onclose?.({});
    }
  }
  const live = () => FakeSocket.all.filter((s) => !s.closed);

  beforeEach(() => {
    FakeSocket.all = [];
    globalThis.WebSocket = FakeSocket;
    globalThis.location = { host: 'localhost:8765' };
    mock.timers.enable({ apis: ['setTimeout'] });
  });
  afterEach(() => {
    mock.timers.reset();
    delete globalThis.WebSocket;
    delete globalThis.location;
  });

  test('delivers every View and drops a message that is not JSON', () => {
    const views = [];
    const status = [];
    connect((v) => views.push(v), (up) => status.push(up));
    assert.deepEqual(FakeSocket.all.map((s) => s.url), ['ws://localhost:8765/ws']);
    const [ws] = FakeSocket.all;
    ws.open();
    ws.send('{"clipSeq":1}');
    ws.send('{not json');
    ws.send('{"clipSeq":2}');
    assert.deepEqual(views, [{ clipSeq: 1 }, { clipSeq: 2 }]);
    assert.deepEqual(status, [true]);
    assert.equal(live().length, 1);
  });

  test('with skipRepeats, a message that repeats the one before is not delivered, across reconnects too', () => {
    const cases = [
      [undefined, [1, 1, 2, 1, 1]],
      [{ skipRepeats: true }, [1, 2, 1]],
    ];
    for (const [options, want] of cases) {
      FakeSocket.all = [];
      const views = [];
      connect((v) => views.push(v.n), undefined, '/ws/session', options);
      FakeSocket.all[0].open();
      for (const n of [1, 1, 2, 1]) FakeSocket.all[0].send(`{"n":${n}}`);
      FakeSocket.all[0].close();
      mock.timers.tick(1000);
      FakeSocket.all[1].open();
      FakeSocket.all[1].send('{"n":1}');
      assert.deepEqual(views, want, JSON.stringify(options));
      FakeSocket.all[1].close();
    }
  });

  test('retries once a second for ever, one socket at a time', () => {
    const status = [];
    connect(() => {}, (up) => status.push(up));
    FakeSocket.all[0].open();
    FakeSocket.all[0].close();
    assert.deepEqual(status, [true, false]);

    // Attempts that never open keep being retried at the same pace.
    for (let attempt = 1; attempt <= 5; attempt++) {
      mock.timers.tick(999);
      assert.equal(FakeSocket.all.length, attempt);
      mock.timers.tick(1);
      assert.equal(FakeSocket.all.length, attempt + 1);
      assert.equal(live().length, 1);
      FakeSocket.all[attempt].close();
    }
    assert.deepEqual(status, [true, false, false, false, false, false, false]);

    mock.timers.tick(1000);
    const last = FakeSocket.all.at(-1);
    last.open();
    assert.equal(status.at(-1), true);
    mock.timers.tick(5000);
    assert.equal(live().length, 1, 'an open stream is not replaced');
  });

  test('the status handler is optional', () => {
    const views = [];
    connect((v) => views.push(v));
    FakeSocket.all[0].open();
    FakeSocket.all[0].send('[]');
    FakeSocket.all[0].close();
    mock.timers.tick(1000);
    assert.equal(FakeSocket.all.length, 2);
    assert.deepEqual(views, [[]]);
  });
});
