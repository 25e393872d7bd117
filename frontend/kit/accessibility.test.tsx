// Automated accessibility pass (axe-core) over every kit member and the shared page pieces, closed and
// open. Serious and critical findings fail; lesser ones are printed. Colour contrast needs a real layout
// and is checked in the real window by the end-to-end suite.
import { act, render } from "@testing-library/react";
import axe from "axe-core";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installMockHost } from "../host/testing";
import { PageHeader, PathLink, SettingsChoiceGroup, SettingsSectionCard } from "../shell/page-components";
import {
  Alert,
  AlertAction,
  AlertDescription,
  AlertDialog,
  AlertDialogClose,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogPopup,
  AlertDialogTitle,
  AlertTitle,
  Badge,
  Button,
  Card,
  CardAction,
  CardDescription,
  CardHeader,
  CardPanel,
  CardTitle,
  Checkbox,
  CheckboxField,
  Collapsible,
  CollapsiblePanel,
  CollapsibleTrigger,
  DataTable,
  Dialog,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogPanel,
  DialogPopup,
  DialogTitle,
  Field,
  FieldDescription,
  FieldLabel,
  Input,
  InputGroup,
  InputGroupAddon,
  InputGroupInput,
  Menu,
  MenuCheckboxItem,
  MenuItem,
  MenuPopup,
  MenuSeparator,
  MenuTrigger,
  NumberField,
  NumberFieldDecrement,
  NumberFieldGroup,
  NumberFieldIncrement,
  NumberFieldInput,
  PathDisplayRoot,
  Progress,
  ProgressLabel,
  ProgressValue,
  RelativePathLink,
  RelativePathText,
  ScrollArea,
  Select,
  SelectButton,
  SelectItem,
  SelectPopup,
  SelectTrigger,
  SelectValue,
  Separator,
  Slider,
  Spinner,
  Switch,
  Table,
  TableBody,
  TableCell,
  TableHead,
  TableHeader,
  TableRow,
  Textarea,
  Toggle,
  ToggleGroup,
  ToggleGroupItem,
  Tooltip,
  TooltipPopup,
  TooltipTrigger,
  type DataTableColumn,
} from "./index";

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

interface Item {
  id: string;
  path: string;
  size: number;
}
const ITEMS: Item[] = Array.from({ length: 300 }, (_, i) => ({ id: `r${i}`, path: `/home/user/Music/Rock/${i}.mp3`, size: i }));
const TABLE_COLUMNS: DataTableColumn<Item>[] = [
  { accessorKey: "path", header: "File", cell: ({ row }) => <RelativePathLink path={row.original.path} /> },
  { accessorKey: "size", header: "Size" },
];

const FIXTURES: [string, ReactNode][] = [
  [
    "buttons and badges",
    <>
      {(["default", "destructive", "destructive-outline", "ghost", "link", "outline", "primary-outline", "secondary", "proceed"] as const).map((variant) => (
        <Button key={variant} variant={variant}>
          {variant}
        </Button>
      ))}
      <Button size="icon" aria-label="Add">
        +
      </Button>
      <Badge>New</Badge>
      <Badge variant="warning" render={<button type="button" />}>
        3 warnings
      </Badge>
    </>,
  ],
  [
    "card and alert",
    <>
      <Card>
        <CardHeader>
          <CardTitle>Output</CardTitle>
          <CardDescription>Where files go</CardDescription>
          <CardAction>
            <Button size="sm">Change</Button>
          </CardAction>
        </CardHeader>
        <CardPanel>Body</CardPanel>
      </Card>
      <Alert variant="warning">
        <AlertTitle>Low disk space</AlertTitle>
        <AlertDescription>2 GB left</AlertDescription>
        <AlertAction>
          <Button size="xs">Review</Button>
        </AlertAction>
      </Alert>
    </>,
  ],
  [
    "fields",
    <>
      <Field>
        <FieldLabel>Name</FieldLabel>
        <Input placeholder="Name" />
        <FieldDescription>Shown in the list</FieldDescription>
      </Field>
      <Field>
        <FieldLabel>Notes</FieldLabel>
        <Textarea />
      </Field>
      <InputGroup>
        <InputGroupAddon>https://</InputGroupAddon>
        <InputGroupInput aria-label="Address" />
      </InputGroup>
      <Input type="search" aria-label="Search" nativeInput />
      <Input aria-label="Invalid" aria-invalid="true" />
    </>,
  ],
  [
    "number field",
    <Field>
      <FieldLabel>Quality</FieldLabel>
      <NumberField defaultValue={5} min={0} max={10}>
        <NumberFieldGroup>
          <NumberFieldDecrement />
          <NumberFieldInput />
          <NumberFieldIncrement />
        </NumberFieldGroup>
      </NumberField>
    </Field>,
  ],
  [
    "switches, checkboxes and toggles",
    <>
      <Field>
        <FieldLabel>
          <Switch defaultChecked /> Keep open
        </FieldLabel>
      </Field>
      <Checkbox aria-label="Include folders" defaultChecked />
      <Checkbox aria-label="Some" indeterminate />
      <CheckboxField checked={false} label="Keep tags" onChange={() => {}} tooltip="Copies the tags to the new file." />
      <CheckboxField checked variant="inline" label="Overwrite" onChange={() => {}} />
      <Toggle aria-label="Bold">B</Toggle>
      <ToggleGroup defaultValue={["grid"]} aria-label="View">
        <ToggleGroupItem value="grid">Grid</ToggleGroupItem>
        <ToggleGroupItem value="list">List</ToggleGroupItem>
      </ToggleGroup>
    </>,
  ],
  [
    "progress, slider, spinner and separator",
    <>
      <Progress value={42}>
        <ProgressLabel>Converting</ProgressLabel>
        <ProgressValue />
      </Progress>
      <Progress value={null} aria-label="Scanning" />
      <Slider aria-label="Volume" defaultValue={30} />
      <Slider aria-label="Range" defaultValue={[20, 80]} />
      <Spinner />
      <Separator />
    </>,
  ],
  [
    "plain table, scroll area and disclosure",
    <>
      <Table>
        <TableHeader>
          <TableRow>
            <TableHead>Name</TableHead>
            <TableHead>Size</TableHead>
          </TableRow>
        </TableHeader>
        <TableBody>
          <TableRow>
            <TableCell>a.mp3</TableCell>
            <TableCell>3 MB</TableCell>
          </TableRow>
        </TableBody>
      </Table>
      <ScrollArea className="h-20">
        <p>Long text</p>
      </ScrollArea>
      <Collapsible defaultOpen>
        <CollapsibleTrigger>Details</CollapsibleTrigger>
        <CollapsiblePanel>More</CollapsiblePanel>
      </Collapsible>
    </>,
  ],
  [
    "data table: windowed, searchable, selectable, clickable rows with paths",
    <PathDisplayRoot paths={ITEMS.map((item) => item.path)}>
      <DataTable
        columns={TABLE_COLUMNS}
        data={ITEMS}
        getRowId={(item) => item.id}
        enableGlobalFilter
        enableRowSelection
        onRowClick={() => {}}
        activeRowId="r1"
        showTableMeta
        toolbar={<Button size="sm">Export</Button>}
        emptyMessage="No files"
      />
    </PathDisplayRoot>,
  ],
  ["data table: empty", <DataTable columns={TABLE_COLUMNS} data={[]} emptyMessage="No files" />],
  [
    "paths and page pieces",
    <>
      <PageHeader title="Vorn Audio" subtitle="Convert" actions={<Button>Start</Button>} />
      <PathLink path="/home/user/a.mp3" />
      <PathDisplayRoot paths={["/music/a/x.mp3", "/music/b/y.mp3"]}>
        <RelativePathText path="/music/a/x.mp3" />
      </PathDisplayRoot>
      <SettingsSectionCard title="Appearance" onReset={() => {}}>
        <span id="mode">Colour mode</span>
        <SettingsChoiceGroup
          name="mode"
          value="light"
          aria-labelledby="mode"
          onChange={() => {}}
          choices={[
            { value: "light", label: "Light", hint: "Bright" },
            { value: "dark", label: "Dark" },
          ]}
        />
      </SettingsSectionCard>
    </>,
  ],
  [
    "open dialog",
    <Dialog defaultOpen>
      <DialogPopup>
        <DialogHeader>
          <DialogTitle>Export</DialogTitle>
          <DialogDescription>Choose a folder</DialogDescription>
        </DialogHeader>
        <DialogPanel>Body</DialogPanel>
        <DialogFooter>
          <Button>Save</Button>
        </DialogFooter>
      </DialogPopup>
    </Dialog>,
  ],
  [
    "open confirmation",
    <AlertDialog defaultOpen>
      <AlertDialogPopup>
        <AlertDialogHeader>
          <AlertDialogTitle>Delete?</AlertDialogTitle>
          <AlertDialogDescription>This cannot be undone.</AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          <AlertDialogClose render={<Button variant="outline" />}>Cancel</AlertDialogClose>
          <AlertDialogClose render={<Button variant="destructive" />}>Delete</AlertDialogClose>
        </AlertDialogFooter>
      </AlertDialogPopup>
    </AlertDialog>,
  ],
  [
    "open menu",
    <Menu defaultOpen>
      <MenuTrigger render={<Button />}>Actions</MenuTrigger>
      <MenuPopup>
        <MenuItem>Rename</MenuItem>
        <MenuSeparator />
        <MenuCheckboxItem defaultChecked>Show hidden</MenuCheckboxItem>
        <MenuCheckboxItem variant="switch">Compact</MenuCheckboxItem>
        <MenuItem variant="destructive">Delete</MenuItem>
      </MenuPopup>
    </Menu>,
  ],
  [
    "open select and a select button",
    <>
      <Select defaultOpen items={{ mp3: "MP3", flac: "FLAC" }} defaultValue="mp3">
        <SelectTrigger aria-label="Format">
          <SelectValue />
        </SelectTrigger>
        <SelectPopup>
          <SelectItem value="mp3">MP3</SelectItem>
          <SelectItem value="flac">FLAC</SelectItem>
        </SelectPopup>
      </Select>
      <SelectButton aria-label="Preview file">a.mp3</SelectButton>
    </>,
  ],
  [
    "open tooltip",
    <Tooltip defaultOpen>
      <TooltipTrigger render={<Button size="icon" aria-label="Help" />}>?</TooltipTrigger>
      <TooltipPopup>Explains the option.</TooltipPopup>
    </Tooltip>,
  ],
];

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
  it.each(FIXTURES)("%s: no serious or critical findings", async (name, element) => {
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
