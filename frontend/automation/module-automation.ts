// What the AI connection knows of the modules, from their manifests: which module a request's media
// type names, the names of the modules whose changes are reviewed plans rather than conversion jobs,
// and whether a conversion's review speaks of tags.
import { moduleOfMediaType } from "../formats/media-kinds";
import { moduleById, registeredModules } from "../modules/registry";

/** The module id of a media type ("image" is the pictures module); a plan module's name is its id. */
export const moduleOf = (mediaType: string): string => moduleOfMediaType(mediaType) ?? mediaType;

/** The media types of the modules whose changes are plans prepared and applied after review. */
export const PLAN_MEDIA_TYPES: ReadonlySet<string> = new Set(registeredModules.flatMap((m) => (m.automation?.planMediaType ? [m.automation.planMediaType] : [])));

/** Whether a conversion of this media type keeps or removes tags, as its review says. */
export const keepsTags = (mediaType: string): boolean => moduleById(moduleOf(mediaType))?.automation?.keepsTags === true;
