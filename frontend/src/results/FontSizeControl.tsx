import { useFontSize } from '../stores/hooks/useFontSize';
import { FONT_SIZE_MAX, FONT_SIZE_MIN, useFontSizeStore } from '../stores/fontSizeStore';

export function FontSizeControl() {
  const size = useFontSize();
  return (
    <div className="font-size-control">
      <button
        type="button"
        className="font-size-button"
        title={`Decrease font size (${size}px)`}
        disabled={size <= FONT_SIZE_MIN}
        onClick={() => useFontSizeStore.getState().decrease()}
      >
        A−
      </button>
      <span className="font-size-value">{size}</span>
      <button
        type="button"
        className="font-size-button"
        title={`Increase font size (${size}px)`}
        disabled={size >= FONT_SIZE_MAX}
        onClick={() => useFontSizeStore.getState().increase()}
      >
        A+
      </button>
    </div>
  );
}
