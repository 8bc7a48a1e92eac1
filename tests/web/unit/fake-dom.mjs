// Just enough of the DOM for the page module: elements with classes, inline custom
// properties, data attributes, text and a class-name querySelector.

class FakeStyle {
  #props = new Map();
  setProperty(name, value) {
    this.#props.set(name, String(value));
  }
  getPropertyValue(name) {
    return this.#props.get(name) ?? '';
  }
}

export class FakeElement {
  #classes = new Set();

  constructor(tag) {
    this.tagName = tag.toUpperCase();
    this.children = [];
    this.parentNode = null;
    this.style = new FakeStyle();
    this.dataset = {};
    this.hidden = false;
    this.textContent = '';
    this.classList = {
      contains: (c) => this.#classes.has(c),
      add: (...cs) => cs.forEach((c) => this.#classes.add(c)),
      remove: (...cs) => cs.forEach((c) => this.#classes.delete(c)),
      toggle: (c, force = !this.#classes.has(c)) => {
        if (force) this.#classes.add(c);
        else this.#classes.delete(c);
        return force;
      },
    };
  }

  get className() {
    return [...this.#classes].join(' ');
  }
  set className(text) {
    this.#classes = new Set(String(text).split(/\s+/).filter(Boolean));
  }

  append(...nodes) {
    for (const n of nodes) {
      if (n.parentNode) n.parentNode.children.splice(n.parentNode.children.indexOf(n), 1);
      n.parentNode = this;
      this.children.push(n);
    }
  }

  querySelector(selector) {
    const cls = selector.replace(/^\./, '');
    for (const child of this.children) {
      if (child.classList.contains(cls)) return child;
      const found = child.querySelector(selector);
      if (found) return found;
    }
    return null;
  }
}

export const fakeDocument = { createElement: (tag) => new FakeElement(tag) };

// A shared ResizeObserver stand-in: the test reports a size for a node by hand.
export class FakeResizeObserver {
  static instances = [];
  constructor(callback) {
    this.callback = callback;
    this.observed = new Set();
    FakeResizeObserver.instances.push(this);
  }
  observe(node) {
    this.observed.add(node);
  }
  resize(node, width, height) {
    if (this.observed.has(node)) this.callback([{ target: node, contentRect: { width, height } }], this);
  }
}
