// Page-side bindings of the process service: start a configured sidecar program with its output
// streamed on a channel, write to its standard input, end it.
import { Channel, invoke } from "./core";

export interface ProcessExit {
  code: number | null;
  signal: number | null;
}

/** One message of a started program, as the host sends it (output lines keep their line end). */
export type ProcessEvent =
  | { event: "Stdout"; payload: string }
  | { event: "Stderr"; payload: string }
  | { event: "Error"; payload: string }
  | { event: "Terminated"; payload: ProcessExit };

export interface SpawnOptions {
  /** Run one of the configured sidecar programs (named "binaries/<program>"). */
  sidecar?: boolean;
  /** Variables added to the inherited environment (the host keeps only those it allows). */
  env?: Record<string, string>;
  cwd?: string;
}

export interface ChildProcess {
  readonly pid: number;
  /** One write to the child's standard input; rejects with the host's text when the pipe is closed. */
  write(data: string | Uint8Array): Promise<void>;
  /** Ends the child's process (and its group) and closes its standard input. */
  kill(): Promise<void>;
}

/**
 * Starts `program` and hands every output message to `onEvent`, in order, ending with "Terminated".
 * Rejects with one string when the host refuses the call or the program cannot be started.
 */
export async function spawnProcess(
  program: string,
  args: readonly string[],
  options: SpawnOptions,
  onEvent: (event: ProcessEvent) => void,
): Promise<ChildProcess> {
  const channel = new Channel<ProcessEvent>((event) => onEvent(event));
  let pid: number;
  try {
    pid = await invoke<number>("plugin:shell|spawn", { program, args: [...args], options, onEvent: channel });
  } catch (error) {
    channel.close();
    throw error;
  }
  return {
    pid,
    write: async (data) => {
      await invoke("plugin:shell|stdin_write", { pid, buffer: typeof data === "string" ? data : Array.from(data) });
    },
    kill: async () => {
      await invoke("plugin:shell|kill", { pid });
    },
  };
}
