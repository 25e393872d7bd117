import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { ReactNode } from "react";
import { installMockHost } from "../host/testing";
import { PathLink } from "./page-components";
import { PathDisplayRoot, RelativePathLink, RelativePathText, commonPathRoot, pathRelativeToRoot, relativeDisplayPath } from "./path-display";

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
    const text = screen.getByText("a.mp3").closest(".path-text");
    expect(text).toHaveTextContent("rock/a.mp3");
    expect(text).toHaveAttribute("title", "/music/rock/a.mp3");
    expect(text).toHaveClass("path-text");
  });

  // A table lays a path's box out right to left to cut it at the start; the text itself must stay one
  // left-to-right run, or the leading "/" is drawn at the end (/home/a.mp3 -> home/a.mp3/).
  it.each<[string, ReactNode, string]>([
    ["PathLink", <PathLink path="/home/user/Music/Rock/song.mp3" />, "/home/user/Music/Rock/song.mp3"],
    ["PathLink with its own text", <PathLink path="/x/(1) a.mp3">(1) a.mp3</PathLink>, "(1) a.mp3"],
    ["RelativePathLink", <RelativePathLink path="/home/user/Music/Rock/song.mp3" />, "Rock/song.mp3"],
    ["RelativePathText", <RelativePathText path="/home/user/Music/Pop/x.mp3" />, "Pop/x.mp3"],
  ])("%s inside a table keeps its text as one isolated left-to-right run", (_, element, text) => {
    installMockHost();
    const { container } = render(
      <PathDisplayRoot paths={["/home/user/Music/Rock/song.mp3", "/home/user/Music/Pop/x.mp3"]}>
        <table className="data-table">
          <tbody>
            <tr>
              <td>{element}</td>
            </tr>
          </tbody>
        </table>
      </PathDisplayRoot>,
    );
    const runs = container.querySelectorAll("bdi.path-run");
    expect(runs).toHaveLength(1);
    expect(runs[0]).toHaveAttribute("dir", "ltr");
    expect(runs[0].textContent).toBe(text);
    expect(container.querySelector("td")!.textContent).toBe(text);
    // The name is kept apart from its folders, which a narrow cell cuts first.
    expect(runs[0].querySelector(".path-run__tail")!.textContent).toBe(text.slice(text.lastIndexOf("/") + 1));
  });
});
