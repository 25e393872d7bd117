// A scripted process service on the mock host, for the tests of the sidecar clients (never imported
// by shipped code): each spawn becomes a FakeProcess the test drives line by line.
import { installMockHost, type MockHost } from "../host/testing";

export interface FakeProcess {
  pid: number;
  program: string;
  args: string[];
  env: Record<string, string>;
  /** Everything written to standard input, one entry per write. */
  writes: string[];
  /** Parsed JSON lines written so far. */
  lines(): Record<string, unknown>[];
  killed: boolean;
  stdout(text: string): void;
  /** Writes one envelope as a JSON line. */
  send(envelope: Record<string, unknown>): void;
  stderr(text: string): void;
  error(message: string): void;
  exit(code: number | null, signal?: number | null): void;
}

export interface FakeProcessService {
  host: MockHost;
  processes: FakeProcess[];
  last(): FakeProcess;
  /** Makes the next spawns fail with this text (null: succeed again). */
  failSpawnWith(text: string | null): void;
  /** Makes writes fail with this text (null: succeed again). */
  failWritesWith(text: string | null): void;
}

export function installFakeProcessService(): FakeProcessService {
  const host = installMockHost();
  const processes: FakeProcess[] = [];
  let spawnError: string | null = null;
  let writeError: string | null = null;
  let nextPid = 4000;

  host.handle("plugin:shell|spawn", (args) => {
    if (spawnError !== null) throw spawnError;
    const channelId = Number(String(args.onEvent).replace("__CHANNEL__:", ""));
    let index = 0;
    let ended = false;
    const deliver = (message: unknown) => {
      if (ended) return;
      host.runCallback(channelId, { index: index++, message });
    };
    const options = (args.options ?? {}) as { env?: Record<string, string> };
    const proc: FakeProcess = {
      pid: nextPid++,
      program: String(args.program),
      args: (args.args ?? []) as string[],
      env: options.env ?? {},
      writes: [],
      lines: () =>
        proc.writes
          .join("")
          .split("\n")
          .filter(Boolean)
          .map((l) => JSON.parse(l) as Record<string, unknown>),
      killed: false,
      stdout: (text) => deliver({ event: "Stdout", payload: text }),
      send: (envelope) => deliver({ event: "Stdout", payload: `${JSON.stringify(envelope)}\n` }),
      stderr: (text) => deliver({ event: "Stderr", payload: text }),
      error: (message) => deliver({ event: "Error", payload: message }),
      exit: (code, signal = null) => {
        deliver({ event: "Terminated", payload: { code, signal } });
        host.runCallback(channelId, { index: index++, end: true });
        ended = true;
      },
    };
    processes.push(proc);
    return proc.pid;
  });
  host.handle("plugin:shell|stdin_write", (args) => {
    if (writeError !== null) throw writeError;
    const proc = processes.find((p) => p.pid === args.pid);
    if (proc && !proc.killed) proc.writes.push(String(args.buffer));
    return null;
  });
  host.handle("plugin:shell|kill", (args) => {
    const proc = processes.find((p) => p.pid === args.pid);
    if (proc && !proc.killed) {
      proc.killed = true;
      queueMicrotask(() => proc.exit(null, 9));
    }
    return null;
  });

  return {
    host,
    processes,
    last: () => {
      const proc = processes.at(-1);
      if (!proc) throw new Error("no process was started");
      return proc;
    },
    failSpawnWith: (text) => void (spawnError = text),
    failWritesWith: (text) => void (writeError = text),
  };
}

/** Lets every pending promise continuation run (works with fake timers too). */
export async function settle(rounds = 30): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}
