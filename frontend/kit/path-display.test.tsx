import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { PathDisplayRoot, RelativePathText, commonPathRoot, pathRelativeToRoot, relativeDisplayPath } from "./path-display";

describe("relative path display", () => {
  it.each([
    [[], ""],
    [["C:/a.mp3", "D:/b.mp3"], ""],
    [["C:/x.mp3", "C:/y.mp3"], ""],
    [["C:\\A\\B\\one.mp3", "c:\\a\\b\\two.mp3"], "C:/A/B"],
    [["C:\\A\\song.mp3"], "C:/A"],
    [["C:\\Music\\a.mp3", "c:/music/b.flac"], "C:/Music"],
    [["/music/rock/a.mp3", "/music/jazz/b.mp3"], "/music"],
    [["/a.mp3", "/b.mp3"], ""],
    [["/music/ab/x", "/music/ac/y"], "/music"],
  ])("commonPathRoot(%j) is %j", (paths, root) => {
    expect(commonPathRoot(paths)).toBe(root);
  });

  it("computes the root of a large list from a sample that keeps the last path", () => {
    const paths = Array.from({ length: 200 }, (_, i) => `/lib/music/album/${i}.mp3`);
    paths[5] = "/lib/other/odd.mp3"; // neither sampled (step 3) nor last
    expect(commonPathRoot(paths)).toBe("/lib/music/album");
    paths[199] = "/lib/video/last.mp4";
    expect(commonPathRoot(paths)).toBe("/lib");
  });

  it.each([
    ["C:/Music", "C:\\Music\\Rock\\a.mp3", "Rock/a.mp3", "Rock/a.mp3"],
    ["C:/Music", "C:\\Musical\\a.mp3", "C:\\Musical\\a.mp3", "a.mp3"],
    ["C:/Music", "C:/Music", "C:/Music", "Music"],
    ["", "/x/y.mp3", "/x/y.mp3", "y.mp3"],
  ])("relative to %j, %j shows as %j (display %j)", (root, path, relative, display) => {
    expect(pathRelativeToRoot(root, path)).toBe(relative);
    expect(relativeDisplayPath(root, path)).toBe(display);
  });

  it("shortens texts below a display root and keeps the full path as the tooltip", () => {
    const paths = ["/music/rock/a.mp3", "/music/jazz/b.mp3"];
    render(
      <PathDisplayRoot paths={paths}>
        <RelativePathText path={paths[0]} />
      </PathDisplayRoot>,
    );
    const text = screen.getByText("rock/a.mp3");
    expect(text).toHaveAttribute("title", "/music/rock/a.mp3");
    expect(text).toHaveClass("path-text");
  });
});
