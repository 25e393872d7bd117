// Text as the real web view draws it: paths cut at their start keep their characters in order, every
// locale's script is drawn with glyphs rather than empty boxes, and table stripes follow the colour mode.
// The fixtures use the page's own style sheet and the markup the kit renders (PathRun: a bdi element of
// class path-run inside the path's box).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { startShellSession } from '../lib/session.js';
import { xtool } from '../lib/x11.js';

const PATH = '/home/user/Music/Rock/song.mp3';

/** Puts `html` over the page in a white layer and waits two frames so it is laid out and painted. */
function showFixture(browser, html) {
  return browser.executeAsync((markup, done) => {
    document.getElementById('e2e-fixture')?.remove();
    const layer = document.createElement('div');
    layer.id = 'e2e-fixture';
    layer.style.cssText = 'position:fixed;inset:0;z-index:2147483647;background:#fff;color:#000;padding:16px';
    layer.innerHTML = markup;
    document.body.appendChild(layer);
    document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
  }, html);
}

/** Where each character of the texts inside `selector` is drawn (left and right edges, in CSS px). */
function characterBoxes(browser, selector) {
  return browser.execute((sel) => {
    const box = document.querySelector(sel);
    const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    const chars = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.data.length; i += 1) {
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const r = range.getBoundingClientRect();
        chars.push({ ch: node.data[i], left: r.left, right: r.right });
      }
    }
    const outer = box.getBoundingClientRect();
    return { chars, left: outer.left, right: outer.right };
  }, selector);
}

/** The screen as rows of RGB bytes, with its width. */
async function screenPixels(display) {
  const geometry = await xtool(display, 'xdotool', ['getdisplaygeometry']);
  const [width, height] = geometry.trim().split(/\s+/).map(Number);
  const raw = await new Promise((resolve, reject) => {
    const options = { env: { ...process.env, DISPLAY: display }, encoding: 'buffer', maxBuffer: 64 << 20, timeout: 20000 };
    execFile('import', ['-window', 'root', '-depth', '8', 'rgb:-'], options, (err, out) => (err ? reject(err) : resolve(out)));
  });
  assert.equal(raw.length, width * height * 3, 'the screenshot has one RGB triple per pixel');
  return { raw, width, height };
}

/** Grey levels of a square cell of the screenshot. */
function crop({ raw, width }, x, y, size) {
  const out = new Uint8Array(size * size);
  for (let j = 0; j < size; j += 1) {
    for (let i = 0; i < size; i += 1) {
      const p = ((y + j) * width + (x + i)) * 3;
      out[j * size + i] = (raw[p] + raw[p + 1] + raw[p + 2]) / 3;
    }
  }
  return out;
}

/** Share of pixels whose grey level differs by more than a third of the range. */
function difference(a, b) {
  let n = 0;
  for (let i = 0; i < a.length; i += 1) if (Math.abs(a[i] - b[i]) > 85) n += 1;
  return n / a.length;
}

const ink = (cell) => cell.filter((v) => v < 128).length / cell.length;

describe('text in the real web view', { timeout: 90000 }, () => {
  let s;
  before(async () => {
    s = await startShellSession();
    await s.browser.setTimeout({ script: 10000 });
  });
  after(async () => {
    await s?.stop();
  });

  test('a path in a table keeps its leading "/" in front, and a narrow cell cuts its folders but not its name', { timeout: 30000 }, async () => {
    const cut = PATH.lastIndexOf('/') + 1;
    const cell = (width, id) =>
      `<table class="data-table" style="width:${width}px"><tbody><tr><td><span id="${id}" class="path-text"><bdi dir="ltr" class="path-run"><span class="path-run__head path-run__head--cuttable">${PATH.slice(0, cut)}</span><span class="path-run__tail">${PATH.slice(cut)}</span></bdi></span></td></tr></tbody></table>`;
    await showFixture(s.browser, cell(600, 'wide') + cell(140, 'narrow'));

    const wide = await characterBoxes(s.browser, '#wide');
    const xs = wide.chars.map((c) => c.left);
    assert.equal(wide.chars.map((c) => c.ch).join(''), PATH);
    for (let i = 1; i < xs.length; i += 1) {
      assert.ok(xs[i] > xs[i - 1], `"${wide.chars[i].ch}" (#${i}) is drawn right of "${wide.chars[i - 1].ch}": ${xs[i]} > ${xs[i - 1]}`);
    }
    assert.ok(wide.chars[0].left >= wide.left - 0.5, 'the whole path fits and starts at the left edge');

    // Too long for its cell: the folders start at the box's left edge and are cut (an ellipsis ends
    // them), and the whole name follows inside the box.
    const narrow = await s.browser.execute(() => {
      const box = document.getElementById('narrow').getBoundingClientRect();
      const head = document.querySelector('#narrow .path-run__head');
      const tail = document.querySelector('#narrow .path-run__tail');
      const h = head.getBoundingClientRect();
      const t = tail.getBoundingClientRect();
      return { box: [box.left, box.right], head: [h.left, h.right], headCut: head.scrollWidth > head.clientWidth, tail: [t.left, t.right], tailCut: tail.scrollWidth > tail.clientWidth };
    });
    assert.ok(Math.abs(narrow.head[0] - narrow.box[0]) < 1, `the folders start at the box's left edge (${narrow.head[0]} vs ${narrow.box[0]})`);
    assert.ok(narrow.headCut, 'the folders are cut');
    assert.ok(!narrow.tailCut && narrow.tail[1] <= narrow.box[1] + 0.5, `the name is whole and inside the box (${narrow.tail} in ${narrow.box})`);
    assert.ok(narrow.tail[0] >= narrow.head[1] - 0.5, 'the name follows the folders');
  });

  test('Japanese and Malayalam are drawn with glyphs, not with the boxes of missing ones', { timeout: 40000 }, async () => {
    const SIZE = 64;
    const glyphs = [
      ['ja', '日'],
      ['ja', '本'],
      ['ja', 'テ'],
      ['ml', 'മ'],
      ['ml', 'ല'],
      ['ml', 'ള'],
      ['', '\uE000'], // a private-use character: no font has it, so it shows the missing-glyph box
      ['', '\uE001'],
    ];
    const cells = glyphs
      .map(
        ([lang, ch], i) =>
          `<span id="g${i}" lang="${lang}" style="display:inline-block;width:${SIZE}px;height:${SIZE}px;font-size:44px;line-height:${SIZE}px;text-align:center;vertical-align:top;overflow:hidden">${ch}</span>`,
      )
      .join('');
    // A magenta mark at the top left of the view finds the view on the screen.
    await showFixture(
      s.browser,
      `<div style="position:fixed;left:0;top:0;width:6px;height:6px;background:#f0f"></div><div style="margin-top:24px">${cells}</div>`,
    );
    const rects = await s.browser.execute(
      (n) => Array.from({ length: n }, (_, i) => {
        const r = document.getElementById(`g${i}`).getBoundingClientRect();
        return { x: Math.round(r.left), y: Math.round(r.top) };
      }),
      glyphs.length,
    );
    const screen = await screenPixels(s.display);
    let origin = null;
    for (let p = 0; p < screen.raw.length && !origin; p += 3) {
      if (screen.raw[p] > 240 && screen.raw[p + 1] < 15 && screen.raw[p + 2] > 240) {
        const at = p / 3;
        origin = { x: at % screen.width, y: Math.floor(at / screen.width) };
      }
    }
    assert.ok(origin, 'the view is on the screen');
    const pictures = rects.map((r) => crop(screen, origin.x + r.x, origin.y + r.y, SIZE));
    const box = pictures.at(-1);
    assert.ok(difference(pictures.at(-2), box) < 0.01, 'missing glyphs all show the same box (the reference)');

    for (let i = 0; i < glyphs.length - 2; i += 1) {
      const [lang, ch] = glyphs[i];
      assert.ok(ink(pictures[i]) > 0.01, `${lang} "${ch}" leaves ink on the screen`);
      assert.ok(difference(pictures[i], box) > 0.03, `${lang} "${ch}" is not drawn as the missing-glyph box`);
      for (let j = 0; j < i; j += 1) {
        if (glyphs[j][0] !== lang) continue;
        assert.ok(difference(pictures[i], pictures[j]) > 0.03, `${lang} "${ch}" and "${glyphs[j][1]}" are drawn as different glyphs`);
      }
    }
  });

  test('table rows are striped in the light mode only', { timeout: 20000 }, async () => {
    await showFixture(
      s.browser,
      '<table class="data-table"><tbody><tr><td>even</td></tr><tr data-row-stripe=""><td>odd</td></tr></tbody></table>',
    );
    const backgrounds = (dark) =>
      s.browser.execute((isDark) => {
        document.documentElement.classList.toggle('dark', isDark);
        return Array.from(document.querySelectorAll('#e2e-fixture td'), (td) => getComputedStyle(td).backgroundColor);
      }, dark);
    const wasDark = await s.browser.execute(() => document.documentElement.classList.contains('dark'));
    try {
      const [lightEven, lightOdd] = await backgrounds(false);
      assert.notEqual(lightOdd, lightEven, 'light mode: the odd row has its stripe');
      const [darkEven, darkOdd] = await backgrounds(true);
      assert.equal(darkOdd, darkEven, 'dark mode: no stripe');
    } finally {
      await backgrounds(wasDark);
    }
  });
});
