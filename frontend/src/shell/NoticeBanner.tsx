import { X } from 'lucide-react';
import { useConnectionStore } from '../stores/connectionStore';
import { useNotice } from '../stores/hooks/useNotice';

/** A message about the saved profiles' file, shown below the title bar until dismissed. */
export function NoticeBanner() {
  const notice = useNotice();
  if (notice === null) return null;
  return (
    <div className="notice-banner" role="status">
      <span className="notice-banner-text">{notice}</span>
      <button
        type="button"
        className="notice-banner-dismiss"
        aria-label="Dismiss notice"
        onClick={() => useConnectionStore.getState().dismissNotice()}
      >
        <X size={12} />
      </button>
    </div>
  );
}
