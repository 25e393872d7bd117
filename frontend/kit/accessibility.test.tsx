// Automated accessibility pass (axe-core) over every kit member and the shared page pieces, closed and
// open. Serious and critical findings fail; lesser ones are printed. Colour contrast needs a real layout
// and is checked in the real window by the end-to-end suite.
import { act, render } from "@testing-library/react";
import axe from "axe-core";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { KIT_GALLERY } from "../fixtures/kit-gallery";
import { installMockHost } from "../host/testing";

// Rules about a whole document (its title, language, landmarks, a level-one heading) say nothing about
// a member rendered alone; the end-to-end pass runs them on the real page.
const PAGE_RULES = ["document-title", "html-has-lang", "landmark-one-main", "page-has-heading-one", "region", "bypass"];

async function axeFindings(root: Element | Document = document) {
  const result = await axe.run(root, {
    resultTypes: ["violations"],
    rules: Object.fromEntries(PAGE_RULES.map((id) => [id, { enabled: false }])),
  });
  return result.violations.map((v) => ({
    id: v.id,
    impact: v.impact ?? "minor",
    help: v.help,
    targets: v.nodes.map((n) => n.target.join(" ")),
  }));
}

// jsdom has no layout: members that stay invisible until measured (slider thumbs) would be skipped by
// axe, so every element reports a plain box.
beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue(DOMRect.fromRect({ x: 0, y: 0, width: 200, height: 24 }));
  vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockReturnValue(200);
  vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockReturnValue(24);
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("accessibility pass (axe-core)", () => {
  it.each(KIT_GALLERY)("%s: no serious or critical findings", async (name, element) => {
    installMockHost();
    render(<main>{element}</main>);
    // Let overlays finish opening and positioning.
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 50));
    });
    const findings = await axeFindings();
    const lesser = findings.filter((f) => f.impact !== "serious" && f.impact !== "critical");
    if (lesser.length) console.info(`axe (${name}):`, JSON.stringify(lesser));
    expect(findings.filter((f) => f.impact === "serious" || f.impact === "critical")).toEqual([]);
  });
});
