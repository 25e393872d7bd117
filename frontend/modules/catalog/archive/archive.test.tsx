import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installMockHost, type MockHost } from "../../../host/testing";
import { translateEn } from "../../../services/i18n";

type Fn = ReturnType<typeof vi.fn>;
const api: Record<string, Fn> = {};
vi.mock("../catalog-engine", async (actual) => ({
  ...(await actual<typeof import("../catalog-engine")>()),
  catalogEngineApi: new Proxy({}, { get: (_t, name: string) => (api[name] ??= vi.fn(async () => ({}))) }),
}));
const { ArchiveScreen } = await import("./archive-screen");
const { checkQuillanConnection, isSafeVerifyUrl, resetQuillanConnectionForTests } = await import("./connection");
const { formatArchiveBytes } = await import("./archive-card");
const { quillanPullLabel, uploadLine } = await import("./archive-state");

const CREDENTIAL = { serverUrl: "https://q.example.org", token: "secret", deviceId: "d1" };
let host: MockHost;
let stored: unknown;
let navigate: ReturnType<typeof vi.fn<(path: string) => void>>;

function answer(name: string, value: unknown) {
  api[name] = vi.fn(async () => (typeof value === "function" ? (value as () => unknown)() : value));
  return api[name];
}
function hostWith(credential: unknown) {
  stored = credential;
  host = installMockHost({ desktop: true });
  host.handle("quillan_credential_get", () => stored);
  host.handle("quillan_credential_set", (args) => void (stored = args.credential));
  host.handle("quillan_credential_delete", () => void (stored = null));
  host.handle("plugin:opener|open_url", () => null);
}
function renderScreen() {
  navigate = vi.fn<(path: string) => void>();
  return render(<ArchiveScreen navigate={navigate} />);
}
const quillanCalls = () => Object.entries(api).filter(([name, fn]) => /Quillan/.test(name) && fn.mock.calls.length > 0).map(([name]) => name);
async function tick(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(() => {
  for (const key of Object.keys(api)) delete api[key];
  resetQuillanConnectionForTests();
  answer("catalogListPreserveItems", { items: [], total: 0, counts: { undecided: 0, preserved: 0, skipped: 0 } });
  answer("listSaveTransfers", { jobs: [], total: 0 });
});
afterEach(() => resetQuillanConnectionForTests());

describe("the saved connection at start", () => {
  it("without a stored credential shows the invitation and sends the engine nothing", async () => {
    hostWith(null);
    renderScreen();
    expect(await screen.findByText(/Connect this computer to send saves to a Quillan album/)).toBeInTheDocument();
    expect(screen.getAllByText("Not connected").length).toBeGreaterThan(0);
    expect(quillanCalls()).toEqual([]);
  });

  it.each([
    ["a revoked device forgets the credential", { connected: false, revoked: true }, null, "This computer was disconnected from Quillan. Connect it again to continue."],
    ["an account that fails keeps the credential", () => Promise.reject(new Error("offline")), CREDENTIAL, "The saved Quillan connection could not be opened. Check the internet connection, then try again."],
  ])("%s", async (_name, account, left, message) => {
    hostWith(CREDENTIAL);
    answer("getQuillanAccount", account);
    renderScreen();
    expect(await screen.findByText(message)).toBeInTheDocument();
    expect(api.setQuillanSession).toHaveBeenCalledWith({ credential: CREDENTIAL });
    expect(stored).toEqual(left);
  });

  it("is checked once per run, however many screens ask", async () => {
    hostWith(CREDENTIAL);
    answer("getQuillanAccount", { connected: true, email: "me@example.org" });
    const [a, b] = await Promise.all([checkQuillanConnection(), checkQuillanConnection()]);
    expect(a).toBe(b);
    expect(a).toEqual({ status: "connected", serverUrl: "https://q.example.org", email: "me@example.org" });
    expect(api.getQuillanAccount).toHaveBeenCalledTimes(1);
  });
});

describe("pairing", () => {
  beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));

  async function startPairing(verifyUrl: string) {
    hostWith(null);
    localStorage.setItem("vorn.quillan.serverUrl", "https://old.example.org");
    answer("startQuillanPairing", { status: "pending", userCode: "KX-42", verifyUrl });
    renderScreen();
    const connect = await screen.findByRole("button", { name: "Connect account" });
    await waitFor(() => expect(connect).toBeEnabled());
    fireEvent.click(connect);
    const field = await screen.findByLabelText("Quillan address");
    expect(field).toHaveValue("https://old.example.org");
    fireEvent.change(field, { target: { value: " https://q.example.org " } });
    fireEvent.click(screen.getByRole("button", { name: "Get a pairing code" }));
    expect(await screen.findByText("KX-42")).toBeInTheDocument();
  }

  it("opens the service's page, follows the code until approved, and keeps the credential in the store", async () => {
    await startPairing("https://q.example.org/device?code=KX-42");
    expect(api.startQuillanPairing).toHaveBeenCalledWith({ serverUrl: " https://q.example.org " });
    expect(localStorage.getItem("vorn.quillan.serverUrl")).toBe("https://q.example.org");
    expect(host.callsOf("plugin:opener|open_url").map((c) => c.args.url)).toEqual(["https://q.example.org/device?code=KX-42"]);

    answer("pollQuillanPairing", { status: "pending", userCode: "KX-42", verifyUrl: "https://q.example.org/device", retrying: true });
    await tick(3000);
    expect(screen.getByText("Quillan is not answering right now. Still checking.")).toBeInTheDocument();

    answer("pollQuillanPairing", { status: "approved", credential: CREDENTIAL });
    answer("getQuillanAccount", { connected: true, email: "me@example.org" });
    answer("listQuillanAlbums", { albums: [{ id: "a1", title: "Family" }] });
    await tick(3000);
    expect(await screen.findByText("me@example.org")).toBeInTheDocument();
    expect(screen.getByText("Connected")).toBeInTheDocument();
    expect(stored).toEqual(CREDENTIAL);
    expect(quillanCalls()).not.toContain("setQuillanSession");
    await expect(checkQuillanConnection()).resolves.toMatchObject({ status: "connected", serverUrl: "https://q.example.org" });
    expect(screen.getByRole("option", { name: "Family" })).toBeInTheDocument();
  });

  it("does not open an approval page that is not a secure page on the service's host", async () => {
    await startPairing("http://q.example.org/device");
    expect(host.callsOf("plugin:opener|open_url")).toEqual([]);
    expect(screen.getByText(/not a secure page of the Quillan address you entered/)).toBeInTheDocument();
  });

  it.each([
    ["an expired code", () => ({ status: "expired" }), "The pairing code expired before it was approved. Start again to get a new code."],
    ["a failed poll", () => Promise.reject(new Error("Service gone.")), "Pairing stopped: Service gone. Start again to get a new code."],
  ])("%s ends the pairing with its sentence", async (_name, poll, message) => {
    await startPairing("https://q.example.org/device");
    answer("pollQuillanPairing", poll);
    await tick(3000);
    expect(screen.getByText(message)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Connect account" })).toBeEnabled();
  });

  it("when the keyring refuses the credential stays connected for this run and says so", async () => {
    await startPairing("https://q.example.org/device");
    host.handle("quillan_credential_set", () => {
      throw "CREDENTIAL_STORE_UNAVAILABLE";
    });
    answer("pollQuillanPairing", { status: "approved", credential: CREDENTIAL });
    answer("getQuillanAccount", () => Promise.reject(new Error("no account")));
    answer("listQuillanAlbums", { albums: [] });
    await tick(3000);
    expect(screen.getByText(/could not save the connection in its system keyring/)).toBeInTheDocument();
    expect(screen.getByText("Connected")).toBeInTheDocument();
    expect(screen.getByText("https://q.example.org")).toBeInTheDocument();
  });
});

it.each([
  ["https://q.example.org/device?c=1", true],
  ["https://Q.EXAMPLE.org:8443/device", true],
  ["http://q.example.org/device", false],
  ["https://evil.example.com/q.example.org", false],
  ["https://q.example.org@evil.example.com/", false],
  ["https://user@q.example.org/", false],
  ["javascript:alert(1)", false],
  ["file:///etc/passwd", false],
  ["/device", false],
])("the approval page %s may be opened: %s", (url, safe) => {
  expect(isSafeVerifyUrl(url, " https://q.example.org ")).toBe(safe);
});

describe("when connected", () => {
  beforeEach(() => {
    hostWith(CREDENTIAL);
    answer("getQuillanAccount", { connected: true, email: "me@example.org" });
    answer("listQuillanAlbums", { albums: [{ id: "alb1", title: "Family" }] });
    answer("listQuillanOriginals", { originals: [{ id: "o1", name: "a.jpg", folderPath: "2020/05", sizeBytes: 5000, status: "ready" }] });
  });

  it("a remembered album that is no longer listed selects nothing and lists no originals", async () => {
    localStorage.setItem("vorn.quillan.albumId", "gone");
    renderScreen();
    expect(await screen.findByText("me@example.org")).toBeInTheDocument();
    expect(await screen.findByRole("option", { name: "Family" })).toBeInTheDocument();
    expect(screen.getByText("No plan loaded")).toBeInTheDocument();
    expect(api.listQuillanOriginals).not.toHaveBeenCalled();
    expect(screen.getByText("No Quillan items yet")).toBeInTheDocument();
  });

  it.each([
    ["restores the chosen originals into an available folder and follows the pull", "available", null],
    ["refuses a folder that is not available", "missing", "That folder is unavailable. Choose another one."],
  ])("%s", async (_name, availability, alert) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    localStorage.setItem("vorn.quillan.albumId", "alb1");
    host.handle("plugin:dialog|open", () => "/restore");
    answer("inspectSaveFolder", { availability, directoryIdentity: "dev:7" });
    answer("startQuillanPull", { id: "p1", status: "waiting", verified: 0, total: 1, waiting: 1, destinationRoot: "/restore" });
    renderScreen();
    expect(await screen.findByText("Album: Family")).toBeInTheDocument();
    fireEvent.click(await screen.findByLabelText("Select a.jpg from Quillan"));
    expect(screen.getByText("1 selected, 4.9 KB")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Restore selected" }));
    fireEvent.click(await screen.findByRole("button", { name: "Choose a folder for 1 file" }));
    if (alert) {
      expect(await screen.findByText(alert)).toBeInTheDocument();
      expect(api.startQuillanPull).not.toHaveBeenCalled();
      return;
    }
    expect(await screen.findByText(/Waiting for Quillan to take 1 files out of deep storage/)).toBeInTheDocument();
    expect(api.startQuillanPull).toHaveBeenCalledWith({ collectionId: "alb1", originalIds: ["o1"], destinationPath: "/restore", directoryIdentity: "dev:7" });
    answer("getQuillanPull", { id: "p1", status: "waiting", verified: 0, total: 1, waiting: 1, destinationRoot: "/restore" });
    await tick(2000);
    await tick(2000);
    expect(api.getQuillanPull).toHaveBeenCalledTimes(2);
    answer("getQuillanPull", { id: "p1", status: "completed", verified: 1, total: 1, destinationRoot: "/restore" });
    await tick(2000);
    expect(screen.getByText("Done: 1 of 1 files checked and saved in /restore.")).toBeInTheDocument();
    await tick(6000);
    expect(api.getQuillanPull).toHaveBeenCalledTimes(1);
  });

  it("says where uploads are made instead of asking a connected user to connect", async () => {
    answer("catalogListPreserveItems", { items: [{ id: "f1", name: "a.pdf", path: "/docs/a.pdf", sizeBytes: 1023 }], total: 1, counts: { undecided: 0, preserved: 1, skipped: 0 } });
    renderScreen();
    expect(await screen.findByText("Connected")).toBeInTheDocument();
    expect(screen.getByText("This screen does not upload. To upload, choose Quillan as a destination when you save files.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Upload files" })).toBeDisabled();
    fireEvent.click(await screen.findByLabelText("Select a.pdf for Quillan"));
    fireEvent.click(screen.getByRole("button", { name: "Review 1 selected" }));
    expect(await screen.findByText(/^This screen does not upload: to upload, choose Quillan as a destination when you save files\./)).toBeInTheDocument();
    expect(screen.queryByText(/Connect a working Quillan service/)).toBeNull();
  });

  it("a disconnect the service could not confirm still forgets the credential and says what to do", async () => {
    answer("disconnectQuillan", () => Promise.reject(new Error("Service unreachable.")));
    renderScreen();
    fireEvent.click(await screen.findByRole("button", { name: "Disconnect this computer" }));
    expect(await screen.findByText(/Quillan could not be told\. Remove this computer under Devices in Quillan\./)).toBeInTheDocument();
    expect(screen.getByText("Service unreachable.")).toBeInTheDocument();
    expect(stored).toBeNull();
    await expect(checkQuillanConnection()).resolves.toMatchObject({ status: "disconnected" });
  });
});

describe("the preserved files list", () => {
  it("offers to choose files when none are marked, narrows by kind, and searches once typing stops", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    hostWith(null);
    renderScreen();
    fireEvent.click(await screen.findByRole("button", { name: "Choose files for the archive" }));
    expect(navigate).toHaveBeenCalledWith("/cleanup/preserve");

    answer("catalogListPreserveItems", { items: [{ id: "f1", name: "a.pdf", path: "/docs/a.pdf", sizeBytes: 1023 }], total: 1, counts: { undecided: 0, preserved: 1, skipped: 0 } });
    fireEvent.change(screen.getByLabelText("File type"), { target: { value: "documents" } });
    expect(await screen.findByText("1 of 1 local documents loaded")).toBeInTheDocument();
    expect(api.catalogListPreserveItems).toHaveBeenLastCalledWith({ status: "preserved", extensions: ["pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "md"], limit: 200, offset: 0 });
    expect(screen.getByText("1023 B")).toBeInTheDocument();

    api.catalogListPreserveItems.mockClear();
    const search = screen.getByLabelText("Search archive");
    for (const text of ["r", "re", "rep "]) fireEvent.change(search, { target: { value: text } });
    expect(api.catalogListPreserveItems).not.toHaveBeenCalled();
    await tick(250);
    expect(api.catalogListPreserveItems.mock.calls).toEqual([[{ status: "preserved", search: "rep", extensions: expect.any(Array), limit: 200, offset: 0 }]]);
    fireEvent.click(await screen.findByLabelText("Select a.pdf for Quillan"));
    expect(screen.getByText("1 local file selected, 1023 B total.")).toBeInTheDocument();
  });
});

describe("texts of the card", () => {
  const t = translateEn;
  it.each([
    [1023, "1023 B"],
    [10240, "10 KB"],
    [5000, "4.9 KB"],
    [5 * 1024 ** 3, "5.0 GB"],
    [2000 * 1024 ** 4, "2000 TB"],
  ])("%d bytes read %s", (bytes, text) => expect(formatArchiveBytes(bytes)).toBe(text));

  it.each([
    [{ status: "running" }, "Bringing files back: 2 of 3 files checked and saved in /r."],
    [{ status: "paused" }, "Bringing files back is paused. 2 of 3 files checked and saved in /r."],
    [{ status: "paused", error: "Disk full." }, "Bringing files back is paused. Disk full. 2 of 3 files checked and saved in /r."],
    [{ status: "broken", failed: 1, error: "Checksum mismatch." }, "1 files could not be brought back. Checksum mismatch. 2 of 3 files checked and saved in /r."],
  ])("a pull %j reads as its status line", (over, text) => {
    expect(quillanPullLabel({ id: "p", verified: 2, total: 3, destinationRoot: "/r", ...over }, t)).toBe(text);
  });

  it("the upload line reports saves to the service only: a running one, else a paused one with its reason", () => {
    const toService = { destinations: [{ kind: "folder" }, { kind: "quillan" }], sourceRoot: "/photos", selectedCount: 1200 };
    expect(uploadLine([{ id: "f", status: "running", verifiedFiles: 5, plan: { destinations: [{ kind: "folder" }] } }], t)).toBeNull();
    expect(uploadLine([{ id: "q", status: "running", verifiedFiles: 1000, plan: toService }], t)).toBe("Uploading: 1,000 of 1,200 files from /photos are confirmed by Quillan.");
    expect(uploadLine([{ id: "q", status: "paused", error: "Quota reached.", plan: toService }], t)).toBe("A save to Quillan is paused: Quota reached. Resume it from Save files.");
  });
});
