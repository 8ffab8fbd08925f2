import { TabBar } from '../shell/TabBar';

// The query and table layouts and the home screen fill the space below the tab bar as they arrive.
export function MainArea() {
  return (
    <main className="main-area">
      <TabBar />
      <div className="main-content" />
    </main>
  );
}
