// The parts of a tool page that render again only when something they show
// changed. A page renders at each key typed into any of its fields; the
// parts that show other fields then stay as they were. Such a part is a
// `memo` component given the form's fields it shows (`useFormFields`) and
// its handlers through `useLatestHandlers`; `useFormSection` keeps a short
// card whose few inputs its caller lists.
import { useMemo, useRef, type ReactNode } from "react";
import { useLanguage } from "@/i18n";

/** The keys of `form` but those of `others`, in the form's own order: the fields of a section. */
export function fieldsBut<F extends object, O extends keyof F>(form: Readonly<F>, others: readonly O[]): readonly Exclude<keyof F, O>[] {
  return (Object.keys(form) as (keyof F)[]).filter((key): key is Exclude<keyof F, O> => !others.includes(key as O));
}

/**
 * The values of the form's `keys`, as the same object from render to render
 * while each of them stays the same (`Object.is`): a `memo` part given it
 * renders again only when one of its own fields changed, and its type names
 * the fields it may read. `keys` is a module's constant. (The object kept is
 * a cache: any render that makes it makes one of the same values.)
 */
export function useFormFields<F extends object, K extends keyof F>(form: Readonly<F>, keys: readonly K[]): Pick<F, K> {
  const kept = useRef<Pick<F, K> | null>(null);
  const last = kept.current;
  if (last !== null && keys.every((key) => Object.is(last[key], form[key]))) return last;
  const picked = {} as Pick<F, K>;
  for (const key of keys) picked[key] = form[key];
  kept.current = picked;
  return picked;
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
