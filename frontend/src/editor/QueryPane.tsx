import type { Tab } from '../stores/tabStore';
import { QueryEditor } from './QueryEditor';
import { QueryToolbar } from './QueryToolbar';

/** The upper pane of a query tab: the toolbar over a fresh editor for the tab. */
export function QueryPane({ tab }: { tab: Tab }) {
  return (
    <div className="query-pane">
      <QueryToolbar tab={tab} />
      <QueryEditor key={tab.id} tab={tab} />
    </div>
  );
}
