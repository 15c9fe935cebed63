// A part of a tool page that renders again only when something it shows
// changed. A page renders at each key typed into any of its fields; the
// parts that show other fields (its advanced card, the rows around the
// field typed into, its toolbar) then stay as they were.
import { useMemo, type ReactNode } from "react";
import { useLanguage } from "@/i18n";

/** The keys of `form` but those of `others`, in the form's own order: the fields of a section. */
export function fieldsBut<F extends object>(form: Readonly<F>, others: readonly (keyof F)[]): readonly (keyof F)[] {
  return (Object.keys(form) as (keyof F)[]).filter((key) => !others.includes(key));
}

/**
 * What `render` gives, made again only when the page's language, one of
 * `deps`, or the value of one of the form's `fields` changed (each compared
 * with `Object.is`). `fields` and `deps` keep their length from render to
 * render: a module's constant and a list written out. Whatever else the
 * section reads must be among `deps`.
 */
export function useFormSection<F extends object>(
  form: Readonly<F>,
  fields: readonly (keyof F)[],
  deps: readonly unknown[],
  render: () => ReactNode,
): ReactNode {
  const language = useLanguage();
  const values = fields.map((key) => form[key]);
  // eslint-disable-next-line react-hooks/exhaustive-deps -- the caller lists what the section reads
  return useMemo(render, [language, fields, ...deps, ...values]);
}
