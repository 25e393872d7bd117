// A gallery card's small version of its picture, made by the organize engine (the web view cannot show
// every format the analysis reads, and 48 photos decoded whole would take gigabytes). A few are asked
// for at a time; a picture the engine cannot read keeps an empty frame.
import { ImageIcon } from "lucide-react";
import { useEffect, useState } from "react";
import { catalogEngineApi } from "../catalog-engine";
import type { PictureItem } from "./organizer-records";

/** Longer side of a card's small version, in pixels. */
export const THUMB_SIZE = 160;
const AT_ONCE = 4;

let running = 0;
const waiting: (() => void)[] = [];

/** Runs `work` once fewer than AT_ONCE others run; a call whose `live` turned false meanwhile is left out. */
function inTurn<T>(work: () => Promise<T>, live: () => boolean): Promise<T | null> {
  return new Promise((resolve, reject) => {
    const start = () => {
      if (!live()) {
        resolve(null);
        next();
        return;
      }
      running += 1;
      work()
        .then(resolve, reject)
        .finally(() => {
          running -= 1;
          next();
        });
    };
    const next = () => {
      const first = waiting.shift();
      if (first) first();
    };
    if (running < AT_ONCE) start();
    else waiting.push(start);
  });
}

export function PictureThumb({ item }: { item: PictureItem }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setSrc(null);
    inTurn(() => catalogEngineApi.pictureThumbnail({ fileId: item.fileId, maxSize: THUMB_SIZE }), () => live)
      .then((thumb) => {
        if (live && thumb && typeof thumb.base64 === "string" && typeof thumb.mimeType === "string") setSrc(`data:${thumb.mimeType};base64,${thumb.base64}`);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [item.fileId]);
  return (
    <span className="catalog-picture__thumb" aria-hidden>
      {src ? <img src={src} alt="" draggable={false} /> : <ImageIcon size={24} />}
    </span>
  );
}

/** The engine's larger version of a picture the web view cannot show (HEIC, RAW, TIFF), for the preview. */
export function engineVersionOf(item: PictureItem) {
  return async (_path: string, signal: AbortSignal) => {
    if (signal.aborted) throw new Error("The preview was closed.");
    const { base64, mimeType } = await catalogEngineApi.pictureThumbnail({ fileId: item.fileId, maxSize: 1024 });
    return { base64, mimeType };
  };
}
