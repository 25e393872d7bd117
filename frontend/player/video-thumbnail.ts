// A video's card picture: a frame at 10 % of its length from a muted, hidden element, drawn at full
// size and kept as a JPEG (quality 0.78) for the rest of the session.
import { useEffect, useState } from "react";

const made = new Map<string, string>();

function captureFrame(src: string): { promise: Promise<string | null>; cancel: () => void } {
  const video = document.createElement("video");
  video.muted = true;
  video.preload = "metadata";
  video.crossOrigin = "anonymous";
  let settle: (v: string | null) => void = () => undefined;
  const promise = new Promise<string | null>((resolve) => (settle = resolve));
  const done = (value: string | null) => {
    video.removeAttribute("src");
    video.load();
    settle(value);
  };
  video.addEventListener("loadedmetadata", () => {
    if (!Number.isFinite(video.duration) || video.duration <= 0) return done(null);
    video.currentTime = video.duration * 0.1;
  });
  video.addEventListener("seeked", () => {
    try {
      const canvas = document.createElement("canvas");
      canvas.width = video.videoWidth;
      canvas.height = video.videoHeight;
      const context = canvas.getContext("2d");
      if (!context || canvas.width === 0) return done(null);
      context.drawImage(video, 0, 0);
      done(canvas.toDataURL("image/jpeg", 0.78));
    } catch {
      done(null);
    }
  });
  video.addEventListener("error", () => done(null));
  video.src = src;
  return { promise, cancel: () => done(null) };
}

export function useVideoThumbnail(src: string | null): string | null {
  const [picture, setPicture] = useState<string | null>(() => (src ? (made.get(src) ?? null) : null));
  useEffect(() => {
    if (!src) return;
    const known = made.get(src);
    if (known) {
      setPicture(known);
      return;
    }
    const job = captureFrame(src);
    let live = true;
    void job.promise.then((url) => {
      if (url) made.set(src, url);
      if (live) setPicture(url);
    });
    return () => {
      live = false;
      job.cancel();
    };
  }, [src]);
  return picture;
}
